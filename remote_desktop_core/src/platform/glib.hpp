#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

// Owners of what GLib hands out, so every error path frees the same way.
namespace remote_desktop_core::platform::glib {

// A deleter handing the pointer to `Release`; unique_ptr never calls it with null.
template <auto Release>
struct Releases {
    template <class T>
    void operator()(T* p) const {
        Release(p);
    }
};

template <class T>
using Object = std::unique_ptr<T, Releases<g_object_unref>>;
using Variant = std::unique_ptr<GVariant, Releases<g_variant_unref>>;
using Error = std::unique_ptr<GError, Releases<g_error_free>>;
using String = std::unique_ptr<gchar, Releases<g_free>>;
using MainContext = std::unique_ptr<GMainContext, Releases<g_main_context_unref>>;

// Detached from its context as well: a source only unref'd would still fire.
struct SourceDestroy {
    void operator()(GSource* s) const {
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
