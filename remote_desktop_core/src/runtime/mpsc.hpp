#pragma once

// Multi-producer single-consumer queues. Unlike Asio's channels, a receiver
// whose senders are all gone still drains what is queued before it sees the end.

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace remote_desktop_core::runtime {

enum class TrySend { Ok, Full, Closed };

template <class T>
class Receiver;

namespace detail {

template <class T>
struct ParkedSend {
    std::optional<T> item;
    bool delivered = false;
};

template <class T>
struct MpscCore {
    explicit MpscCore(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitQueue<> receiver;
    // Senders waiting for space, in order; each parks its item here.
    WaitQueue<ParkedSend<T>> senders_waiting;

    // Under the mutex. Moves parked items into freed space, first come first.
    void refill() {
        while (!senders_waiting.empty() && items.size() < capacity) {
            auto& parked = senders_waiting.front().payload;
            items.push_back(std::move(*parked.item));
            parked.delivered = true;
            senders_waiting.wake_front();
        }
    }

    // Under the mutex.
    TrySend push(T& item) {
        if (!receiver_alive) {
            return TrySend::Closed;
        }
        if (items.size() >= capacity) {
            return TrySend::Full;
        }
        items.push_back(std::move(item));
        if (!receiver.empty()) {
            receiver.wake_front();
        }
        return TrySend::Ok;
    }
};

}  // namespace detail

// Copyable; the queue ends for the receiver once every copy is gone.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0 && !core_->receiver.empty()) {
                core_->receiver.wake_front();
            }
        }
    }

    // From any thread; never blocks.
    TrySend try_send(T item) {
        std::lock_guard lock(core_->mutex);
        return core_->push(item);
    }

    // Items waiting for the receiver.
    std::size_t queued() const {
        std::lock_guard lock(core_->mutex);
        return core_->items.size();
    }

    // Drops every item still waiting; returns how many there were.
    std::size_t drop_queued() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            dropped.swap(core_->items);
            core_->refill();
        }
        return dropped.size();
    }

    // The receiver is gone: every send fails from now on.
    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

    // Waits while the queue is full (in order of asking); false at once when
    // the receiver is gone. Cancellable: a cancelled send leaves nothing queued.
    Task<bool> send(T item) { return send_on(*this, std::move(item)); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded();
    explicit Sender(std::shared_ptr<detail::MpscCore<T>> core) : core_(std::move(core)) {}

    // Holds a copy of the sender, so the queue cannot end under a parked send.
    static Task<bool> send_on(Sender self, T item) {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        detail::throw_if_cancelled(cancellation);
        auto core = self.core_;
        {
            std::lock_guard lock(core->mutex);
            TrySend r = core->push(item);
            if (r != TrySend::Full) {
                co_return r == TrySend::Ok;
            }
        }
        auto op = std::make_shared<typename detail::WaitQueue<detail::ParkedSend<T>>::Op>();
        op->payload.item.emplace(std::move(item));
        co_await core->senders_waiting.wait(core, core->mutex, op, [&] {
            TrySend r = core->push(*op->payload.item);
            op->payload.delivered = r == TrySend::Ok;
            return r != TrySend::Full;
        });
        co_return op->payload.delivered;
    }

    std::shared_ptr<detail::MpscCore<T>> core_;
};

// Move-only. Dropping it (or close()) makes later sends fail and drops what is queued.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item, or nullopt once every sender is gone and the queue is
    // drained. Cancellable; takes nothing when cancelled.
    Task<std::optional<T>> recv() { return recv_on(core_); }

    std::optional<T> try_recv() {
        if (!core_) {
            return std::nullopt;
        }
        std::lock_guard lock(core_->mutex);
        return take(*core_);
    }

    void close() {
        if (!core_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            dropped.swap(core_->items);
            core_->senders_waiting.wake_all();  // their items stay undelivered
        }
        core_.reset();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded();
    explicit Receiver(std::shared_ptr<detail::MpscCore<T>> core) : core_(std::move(core)) {}

    // Under the mutex.
    static std::optional<T> take(detail::MpscCore<T>& core) {
        if (core.items.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(core.items.front()));
        core.items.pop_front();
        core.refill();
        return item;
    }

    static Task<std::optional<T>> recv_on(std::shared_ptr<detail::MpscCore<T>> core) {
        for (;;) {
            auto cancellation = co_await asio::this_coro::cancellation_state;
            detail::throw_if_cancelled(cancellation);
            if (!core) {
                co_return std::nullopt;
            }
            {
                std::lock_guard lock(core->mutex);
                std::optional<T> item = take(*core);
                if (item || core->senders == 0) {
                    co_return item;
                }
            }
            auto op = std::make_shared<typename detail::WaitQueue<>::Op>();
            co_await core->receiver.wait(core, core->mutex, op,
                                         [&] { return !core->items.empty() || core->senders == 0; });
        }
    }

    std::shared_ptr<detail::MpscCore<T>> core_;
};

// At most `capacity` (> 0) items queued.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    assert(capacity > 0);
    auto core = std::make_shared<detail::MpscCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto core = std::make_shared<detail::MpscCore<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace remote_desktop_core::runtime
