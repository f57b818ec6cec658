#include "network/gst_handles.hpp"

#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

namespace remote_desktop_core::network::gst {

namespace {

PromiseReply reply_of(GstPromise* promise) {
    switch (gst_promise_wait(promise)) {
        case GST_PROMISE_RESULT_REPLIED:
            break;
        case GST_PROMISE_RESULT_INTERRUPTED:
            return std::unexpected("the operation was interrupted");
        case GST_PROMISE_RESULT_EXPIRED:
            return std::unexpected("the operation expired");
        default:
            return std::unexpected("no reply");
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply == nullptr) return StructurePtr{};
    if (gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        return std::unexpected(take_error(error, "unknown error"));
    }
    return StructurePtr(gst_structure_copy(reply));
}

}  // namespace

runtime::Task<PromiseReply> await_promise(GstElement* element, const char* signal, gpointer argument,
                                          std::chrono::steady_clock::duration limit) {
    auto [tx, rx] = runtime::oneshot<PromiseReply>();
    using Sender = runtime::OneshotSender<PromiseReply>;
    PromisePtr promise(gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) { static_cast<Sender*>(data)->send(reply_of(p)); }, new Sender(std::move(tx)),
        [](gpointer data) { delete static_cast<Sender*>(data); }));
    g_signal_emit_by_name(element, signal, argument, promise.get());
    auto reply = co_await runtime::with_timeout(limit, rx.wait());
    if (!reply) {
        gst_promise_interrupt(promise.get());
        co_return std::unexpected("no reply within the time limit");
    }
    if (!*reply) co_return std::unexpected("the promise was dropped unanswered");
    co_return std::move(**reply);
}

}  // namespace remote_desktop_core::network::gst
