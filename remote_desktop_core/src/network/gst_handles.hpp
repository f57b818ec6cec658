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

using platform::glib::Releases;
using ElementPtr = std::unique_ptr<GstElement, Releases<gst_object_unref>>;
using ChannelPtr = std::unique_ptr<GstWebRTCDataChannel, Releases<gst_object_unref>>;
using StructurePtr = std::unique_ptr<GstStructure, Releases<gst_structure_free>>;
using PromisePtr = std::unique_ptr<GstPromise, Releases<gst_promise_unref>>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, Releases<gst_webrtc_session_description_free>>;
using ObjectPtr = std::unique_ptr<GstObject, Releases<gst_object_unref>>;
using PadPtr = std::unique_ptr<GstPad, Releases<gst_object_unref>>;
using BusPtr = std::unique_ptr<GstBus, Releases<gst_object_unref>>;
using IteratorPtr = std::unique_ptr<GstIterator, Releases<gst_iterator_free>>;

using platform::glib::take_error;

inline bool has_property(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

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
