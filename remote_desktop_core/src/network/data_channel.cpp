/*
 * Wraps a GStreamer webrtcbin data channel for the rest of the program. Signal handlers run on
 * GStreamer's thread, reach the shared State only through weak pointers, queue incoming messages
 * with a byte budget and wake the notifiers that coroutines wait on for open, closed and a low
 * send buffer. Sends go through send_mutex, which also guards the closing flag, so close and loss
 * stop new sends. Both mark_lost and close_blocking end the incoming queue; close_blocking
 * additionally asks GStreamer to close and waits a bounded time for its on-close.
 */
#include "network/data_channel.hpp"

#include "log/log.hpp"
#include "network/data_channel_gst.hpp"
#include "network/webrtc_log.hpp"
#include "network/wire_fragments.hpp"
#include "runtime/notifier.hpp"
#include "runtime/time.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace remote_desktop_core::network {
namespace {

// How often wait_buffered_at_most rechecks the buffered amount when no signal comes.
constexpr auto kBufferedPoll = std::chrono::milliseconds(100);

}  // namespace

// Shared by the DataChannel, its waiting coroutines and, weakly, the GStreamer signal handlers, so
// it can outlive the DataChannel itself.
struct DataChannel::State {
    gst::ChannelPtr channel;

    // Held for a whole send so the fragments of one message stay together,
    // and by close so no send runs into a channel being shut.
    std::mutex send_mutex;
    bool closing = false;

    std::mutex mutex;
    std::optional<runtime::Sender<ChannelMessage>> incoming_tx;
    std::optional<runtime::Receiver<ChannelMessage>> incoming_rx;
    // Set after a dropped message; the next delivered message carries it so the receiver learns
    // that something was lost.
    bool gap = false;
    // Set once by end_incoming and never cleared; closed_cv wakes close_blocking when it changes.
    bool closed = false;
    std::condition_variable closed_cv;
    std::vector<gulong> handlers;

    // Behind its own shared_ptr so a message's release can still lower the count after State is
    // gone.
    std::shared_ptr<std::atomic<std::size_t>> queued_bytes = std::make_shared<std::atomic<std::size_t>>(0);
    // Atomic because limit_incoming may change it from another thread while GStreamer pushes.
    std::atomic<std::size_t> queue_limit{kMaxQueuedBytes};
    log::WarnSummary warnings{kWebRtcLog};
    runtime::Notifier buffered_low;
    runtime::Notifier closed_event;
    runtime::Notifier opened_event;

    GstWebRTCDataChannelState ready_state() const {
        GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel.get(), "ready-state", &s, nullptr);
        return s;
    }

    // GStreamer's thread: queue one message (or drop it when too much waits).
    void push(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex);
        // After end_incoming, late messages are dropped without a warning.
        if (!incoming_tx) return;
        // The fixed overhead per message means even empty messages use up the budget.
        const std::size_t cost = bytes.size() + kQueuedMessageOverhead;
        if (queued_bytes->load() + cost > queue_limit.load()) {
            // One warning per run of drops, and a flood of runs is summed up.
            if (!gap) warnings.warn("Входящая очередь канала переполнена, сообщение отброшено ({} байт)", bytes.size());
            gap = true;
            return;
        }
        queued_bytes->fetch_add(cost);
        // The count goes down again once the receiver is done with the message.
        std::shared_ptr<const void> counted(owner.get(), [owner, cost, counter = queued_bytes](const void*) {
            counter->fetch_sub(cost);
        });
        // exchange hands the current gap to this message and clears it, so only the first message
        // after a run of drops is marked.
        incoming_tx->try_send(ChannelMessage{std::move(counted), bytes, std::exchange(gap, false)});
    }

    // The incoming queue ends (receivers drain it first) and senders stop waiting.
    void end_incoming() {
        {
            std::lock_guard lock(mutex);
            incoming_tx.reset();
            closed = true;
        }
        closed_cv.notify_all();
        buffered_low.notify_waiters();
        closed_event.notify_waiters();
    }

    // Swapping the ids out under the lock makes a second call, such as the destructor after
    // close_blocking, disconnect nothing.
    void disconnect_handlers() {
        std::vector<gulong> ids;
        {
            std::lock_guard lock(mutex);
            ids.swap(handlers);
        }
        for (const gulong id : ids) g_signal_handler_disconnect(channel.get(), id);
    }
};

namespace {

using Weak = std::weak_ptr<DataChannel::State>;

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto state = static_cast<Weak*>(data)->lock();
    if (!state) return;
    if (bytes == nullptr) {
        // A null payload is queued as an empty message.
        state->push(nullptr, {});
        return;
    }
    gsize size = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    // The extra reference keeps the payload alive after the signal returns, until the queued
    // message is released.
    std::shared_ptr<const void> owner(g_bytes_ref(bytes), [](const void* b) {
        g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(b)));
    });
    state->push(std::move(owner), {p, size});
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto state = static_cast<Weak*>(data)->lock();
    if (!state) return;
    // The text is copied into a string that the queued message owns; null text becomes an empty
    // message.
    auto copy = std::make_shared<std::string>(text != nullptr ? text : "");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(copy->data()), copy->size());
    state->push(std::move(copy), bytes);
}

void on_open(GstWebRTCDataChannel*, gpointer data) {
    if (auto state = static_cast<Weak*>(data)->lock()) state->opened_event.notify_waiters();
}

void on_close(GstWebRTCDataChannel*, gpointer data) {
    if (auto state = static_cast<Weak*>(data)->lock()) state->end_incoming();
}

void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer data) {
    if (auto state = static_cast<Weak*>(data)->lock()) state->buffered_low.notify_waiters();
}

std::expected<void, std::string> send_bytes(GstWebRTCDataChannel* channel, std::vector<std::uint8_t> message) {
    // The vector moves to the heap and the GBytes frees it through the free function, so the bytes
    // need no copy.
    auto* owned = new std::vector<std::uint8_t>(std::move(message));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
    GError* error = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
    // Drops this function's reference whether or not the send worked.
    g_bytes_unref(bytes);
    if (!ok) return std::unexpected(gst::take_error(error, "send failed"));
    return {};
}

}  // namespace

// Takes the given channel into the state, builds the incoming queue and connects five signals with
// weak pointers, so no handler keeps the state alive.
std::shared_ptr<DataChannel> wrap_data_channel(GstWebRTCDataChannel* channel) {
    auto state = std::make_shared<DataChannel::State>();
    state->channel.reset(channel);
    auto [tx, rx] = runtime::unbounded<ChannelMessage>();
    state->incoming_tx.emplace(std::move(tx));
    state->incoming_rx.emplace(std::move(rx));
    const Weak weak = state;
    std::vector<gulong> ids = {
        gst::connect(channel, "on-message-data", G_CALLBACK(on_message_data), weak),
        gst::connect(channel, "on-message-string", G_CALLBACK(on_message_string), weak),
        gst::connect(channel, "on-open", G_CALLBACK(on_open), weak),
        gst::connect(channel, "on-close", G_CALLBACK(on_close), weak),
        gst::connect(channel, "on-buffered-amount-low", G_CALLBACK(on_buffered_amount_low), weak),
    };
    {
        std::lock_guard lock(state->mutex);
        state->handlers = std::move(ids);
    }
    return std::make_shared<DataChannel>(std::move(state));
}

DataChannel::DataChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Only the handlers are disconnected here; waiting coroutines hold their own copies of the state.
DataChannel::~DataChannel() { state_->disconnect_handlers(); }

std::string DataChannel::label() const {
    gchar* label = nullptr;
    g_object_get(state_->channel.get(), "label", &label, nullptr);
    std::string text = label != nullptr ? label : "";
    g_free(label);
    return text;
}

bool DataChannel::is_open() const {
    {
        std::lock_guard lock(state_->send_mutex);
        // After mark_lost or close_blocking the channel reads as closed even if GStreamer still
        // reports it open.
        if (state_->closing) return false;
    }
    return state_->ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

std::expected<void, std::string> DataChannel::send(std::vector<std::uint8_t> message) {
    std::lock_guard lock(state_->send_mutex);
    // webrtcbin 1.22 crashes on a send before its SCTP transport exists, which
    // is only certain once the channel is open.
    if (state_->closing || state_->ready_state() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        return std::unexpected("channel is not open");
    }
    // webrtcbin 1.22 shuts the channel on an empty message; no wire message is empty.
    if (message.empty()) return std::unexpected("empty messages are not sent");
    // Larger messages are split; the loop stops at the first failed fragment, leaving the
    // fragments before it already sent.
    if (message.size() <= kMaxMessage) return send_bytes(state_->channel.get(), std::move(message));
    for (auto& fragment : split_into_fragments(message)) {
        auto sent = send_bytes(state_->channel.get(), std::move(fragment));
        if (!sent) return sent;
    }
    return {};
}

std::uint64_t DataChannel::buffered_amount() const {
    guint64 amount = 0;
    g_object_get(state_->channel.get(), "buffered-amount", &amount, nullptr);
    return amount;
}

bool DataChannel::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

runtime::Task<void> DataChannel::wait_closed() {
    auto state = state_;
    while (true) {
        // Registering before the check means a close between the check and the wait still wakes
        // this waiter.
        auto registration = state->closed_event.register_waiter();
        {
            std::lock_guard lock(state->mutex);
            if (state->closed) co_return;
        }
        co_await registration.wait();
    }
}

runtime::Task<void> DataChannel::wait_open() {
    auto state = state_;
    while (true) {
        auto opened = state->opened_event.register_waiter();
        auto closed = state->closed_event.register_waiter();
        // Returns on either outcome, so a caller has to check is_open afterwards.
        if (is_open() || is_closed()) co_return;
        using namespace boost::asio::experimental::awaitable_operators;
        co_await (opened.wait() || closed.wait());
    }
}

runtime::Task<void> DataChannel::wait_buffered_at_most(std::uint64_t limit) {
    auto state = state_;
    // Sets the threshold so that GStreamer raises on-buffered-amount-low at this limit.
    g_object_set(state->channel.get(), "buffered-amount-low-threshold", static_cast<guint64>(limit), nullptr);
    while (true) {
        auto registration = state->buffered_low.register_waiter();
        // A channel that is not open also ends the wait, so senders do not wait forever after a
        // close.
        if (!is_open() || buffered_amount() <= limit) co_return;
        // The signal wakes us; the poll covers a drop that does not cross the threshold.
        co_await runtime::with_timeout(kBufferedPoll, registration.wait());
    }
}

// Only the first call gets the receiver; later calls return nullopt.
std::optional<runtime::Receiver<ChannelMessage>> DataChannel::take_incoming() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->incoming_rx, std::nullopt);
}

void DataChannel::limit_incoming(std::size_t bytes) { state_->queue_limit.store(bytes); }

// Unlike close_blocking, nothing is asked of GStreamer; only new sends stop and the incoming queue
// ends.
void DataChannel::mark_lost() {
    {
        std::lock_guard lock(state_->send_mutex);
        state_->closing = true;
    }
    state_->end_incoming();
}

void DataChannel::close_blocking(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(state_->send_mutex);
        state_->closing = true;
    }
    // Only an open channel is asked to close and waited for, for at most limit.
    if (state_->ready_state() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_close(state_->channel.get());
        std::unique_lock lock(state_->mutex);
        state_->closed_cv.wait_for(lock, limit, [&] { return state_->closed; });
    }
    // Runs even if on-close never came within the limit, so every waiter is still released.
    state_->disconnect_handlers();
    state_->end_incoming();
}

}  // namespace remote_desktop_core::network
