#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

// Owners of what GLib hands out, so every error path frees the same way.
namespace remote_desktop_core::platform::glib {

struct ObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v != nullptr) g_variant_unref(v);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
    void operator()(GError* e) const {
        if (e != nullptr) g_error_free(e);
    }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct Free {
    void operator()(gpointer p) const { g_free(p); }
};
using String = std::unique_ptr<gchar, Free>;

struct MainContextUnref {
    void operator()(GMainContext* c) const {
        if (c != nullptr) g_main_context_unref(c);
    }
};
using MainContext = std::unique_ptr<GMainContext, MainContextUnref>;

// Detached from its context as well: a source only unref'd would still fire.
struct SourceDestroy {
    void operator()(GSource* s) const {
        if (s == nullptr) return;
        g_source_destroy(s);
        g_source_unref(s);
    }
};
using Source = std::unique_ptr<GSource, SourceDestroy>;

// The message of a GError (which is freed), or `fallback`.
inline std::string take_error(GError* error, std::string_view fallback) {
    const Error owned(error);
    if (owned == nullptr || owned->message == nullptr) return std::string(fallback);
    return owned->message;
}

}  // namespace remote_desktop_core::platform::glib
