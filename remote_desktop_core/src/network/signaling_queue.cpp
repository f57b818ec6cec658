/*
 * A bounded message queue with any number of senders and one receiver, sharing a `QueueCore` under
 * its mutex. Each push drops the oldest items to stay within the message-count and byte limits,
 * and first removes any item with the same key. `QueueTap` holds the core weakly, and can push or
 * pull out one sender's messages. Closing the receiver empties the queue and makes later pushes
 * return Closed. `recv` waits on the core's wait queue until an item arrives or the last sender is
 * gone.
 */
#include "network/signaling_queue.hpp"

#include "runtime/wait_queue.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace remote_desktop_core::network::signaling {

namespace detail {

// `bytes` is the sum of the sizes the pushers reported, not a measured size; every field is
// touched only with `mutex` held.
struct QueueCore {
    explicit QueueCore(QueueLimits l) : limits(l) {}

    struct Item {
        SignalingMessage message;
        std::size_t bytes;
        std::optional<std::string> key;
    };

    const QueueLimits limits;
    std::mutex mutex;
    std::deque<Item> items;
    std::size_t bytes = 0;
    // Starts at 1 for the sender `incoming_queue` makes; copies add one, moves add none, and each
    // destructor of a non-empty sender subtracts one.
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Whether the previous push dropped items, so only the first push of a dropping streak reports
    // DroppedFirst.
    bool overflowing = false;
    runtime::detail::WaitQueue<> receiver;
};

}  // namespace detail

QueueSender::QueueSender(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}

QueueSender::QueueSender(const QueueSender& other) : core_(other.core_) {
    if (core_) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
}

// The moved-from sender loses its core, so its destructor no longer counts down.
QueueSender::QueueSender(QueueSender&& other) noexcept : core_(std::move(other.core_)) {}

// The by-value parameter does the counting: a copy increments, the swap takes it over, and
// `other`'s destructor releases the old core.
QueueSender& QueueSender::operator=(QueueSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
}

QueueSender::~QueueSender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    // When the last sender goes, the waiting receiver is woken so `recv` can see `senders == 0`
    // and end.
    if (--core_->senders == 0 && !core_->receiver.empty()) core_->receiver.wake_front();
}

namespace {

Push push_into(detail::QueueCore& core, SignalingMessage message, std::size_t bytes, std::optional<std::string> key) {
    // Declared before the lock so evicted messages are destroyed after the mutex is released.
    std::deque<detail::QueueCore::Item> dropped;  // freed outside the lock
    std::optional<detail::QueueCore::Item> replaced;
    std::lock_guard lock(core.mutex);
    if (!core.receiver_alive) return Push::Closed;
    // The same-key item is removed before the limit check, so it never counts against the new one;
    // the new item goes to the back, not into the old place.
    if (key) {
        auto same = std::find_if(core.items.begin(), core.items.end(), [&](const auto& i) { return i.key == key; });
        if (same != core.items.end()) {
            core.bytes -= same->bytes;
            replaced.emplace(std::move(*same));
            core.items.erase(same);
        }
    }
    // With a limit of 3 messages and 3 queued, one oldest is dropped. An item larger than the
    // whole byte limit is still queued once everything else is gone.
    while (!core.items.empty() &&
           (core.items.size() + 1 > core.limits.messages || core.bytes + bytes > core.limits.bytes)) {
        core.bytes -= core.items.front().bytes;
        dropped.push_back(std::move(core.items.front()));
        core.items.pop_front();
    }
    core.items.push_back({std::move(message), bytes, std::move(key)});
    core.bytes += bytes;
    if (!core.receiver.empty()) core.receiver.wake_front();
    // Replacing a same-key item is not a drop, and a push without drops ends the streak.
    if (dropped.empty()) {
        core.overflowing = false;
        return Push::Queued;
    }
    const bool first = !core.overflowing;
    core.overflowing = true;
    return first ? Push::DroppedFirst : Push::Dropped;
}

}  // namespace

Push QueueSender::push(SignalingMessage message, std::size_t bytes, std::optional<std::string> key) {
    return push_into(*core_, std::move(message), bytes, std::move(key));
}

// Returns Closed once no sender or receiver holds the core, or once the receiver has closed.
Push QueueTap::push(SignalingMessage message, std::size_t bytes, std::optional<std::string> key) {
    auto core = core_.lock();
    if (!core) return Push::Closed;
    return push_into(*core, std::move(message), bytes, std::move(key));
}

// A single pass moves kept items forward in order, then erases the leftover tail; `from`'s
// "connect-request" messages stay in the queue.
std::vector<QueueTap::Taken> QueueTap::take_from(const std::string& from) {
    std::vector<Taken> taken;
    auto core = core_.lock();
    if (!core) return taken;
    std::lock_guard lock(core->mutex);
    auto kept = core->items.begin();
    for (auto it = core->items.begin(); it != core->items.end(); ++it) {
        const auto& m = it->message;
        if (m.from == from && m.type != "connect-request") {
            core->bytes -= it->bytes;
            taken.push_back({std::move(it->message), it->bytes});
        } else {
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
    }
    core->items.erase(kept, core->items.end());
    return taken;
}

// Closing the current core first means its senders' later pushes return Closed.
QueueReceiver& QueueReceiver::operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}

QueueReceiver::~QueueReceiver() { close(); }

void QueueReceiver::close() {
    if (!core_) return;
    std::deque<detail::QueueCore::Item> dropped;
    {
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        dropped.swap(core_->items);
        core_->bytes = 0;
    }
    // After this, the receiver's `recv` returns no value at once.
    core_.reset();
}

runtime::Task<std::optional<SignalingMessage>> QueueReceiver::recv() {
    // The local copy keeps the core alive while suspended, even if the receiver is closed
    // meanwhile.
    auto core = core_;
    for (;;) {
        // Checked on every pass, so a cancelled wait throws instead of looping again.
        auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        runtime::detail::throw_if_cancelled(cancellation);
        if (!core) co_return std::nullopt;
        {
            std::lock_guard lock(core->mutex);
            if (!core->items.empty()) {
                std::optional<SignalingMessage> message(std::move(core->items.front().message));
                core->bytes -= core->items.front().bytes;
                core->items.pop_front();
                co_return message;
            }
            // Items still queued are delivered after all senders are gone; only an empty queue
            // ends the stream.
            if (core->senders == 0) co_return std::nullopt;
        }
        auto op = std::make_shared<runtime::detail::WaitQueue<>::Op>();
        co_await core->receiver.wait(core, core->mutex, op,
                                     [&] { return !core->items.empty() || core->senders == 0; });
    }
}

// Takes everything at once without waiting and leaves the receiver open.
std::vector<QueueTap::Taken> QueueReceiver::drain() {
    std::vector<QueueTap::Taken> out;
    if (!core_) return out;
    std::lock_guard lock(core_->mutex);
    for (auto& item : core_->items) out.push_back({std::move(item.message), item.bytes});
    core_->items.clear();
    core_->bytes = 0;
    return out;
}

// Both ends share one new core, which starts with one sender and a live receiver.
std::pair<QueueSender, QueueReceiver> incoming_queue(QueueLimits limits) {
    auto core = std::make_shared<detail::QueueCore>(limits);
    return {QueueSender(core), QueueReceiver(core)};
}

}  // namespace remote_desktop_core::network::signaling
