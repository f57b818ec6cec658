#pragma once

// RAII owners of the GLib and GStreamer objects used by the WebRTC code, and
// GstPromise as an awaitable. Only included by .cpp files of this module.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "platform/glib.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace remote_desktop_core::network::gst {

struct ObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) gst_object_unref(p);
    }
};
struct StructureFree {
    void operator()(GstStructure* s) const {
        if (s != nullptr) gst_structure_free(s);
    }
};
struct PromiseUnref {
    void operator()(GstPromise* p) const {
        if (p != nullptr) gst_promise_unref(p);
    }
};
struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription* d) const {
        if (d != nullptr) gst_webrtc_session_description_free(d);
    }
};

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using ChannelPtr = std::unique_ptr<GstWebRTCDataChannel, ObjectUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

using platform::glib::take_error;

// The reply of a promise: its structure (null for an empty reply) or the error
// text of an "error" field, an interruption or the time limit.
using PromiseReply = std::expected<StructurePtr, std::string>;

// Emits `signal` on `element` with `argument` and a new promise, and waits for
// the reply at most `limit`; past the limit the promise is interrupted. The
// reply is taken on GStreamer's thread and handed over through a one-shot channel.
runtime::Task<PromiseReply> await_promise(GstElement* element, const char* signal, gpointer argument,
                                          std::chrono::steady_clock::duration limit);

// Connects `handler` with a heap copy of `data` that the closure owns.
template <class Data>
gulong connect(gpointer instance, const char* signal, GCallback handler, Data data) {
    return g_signal_connect_data(
        instance, signal, handler, new Data(std::move(data)),
        [](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, GConnectFlags{});
}

}  // namespace remote_desktop_core::network::gst
