/*
 * A latest-value channel: every send overwrites one shared value, raises a version counter and
 * wakes all parked receivers. Each receiver keeps the last version it has seen and, in changed(),
 * parks on the shared wait queue until the version differs or the last sender is gone. All
 * endpoints share one WatchCore under its mutex, which also counts live senders so that the last
 * one leaving can wake receivers to report the end.
 */
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace remote_desktop_core::runtime {

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchCore {
    explicit WatchCore(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    // Starts at one for the sender made by watch(); copies add one through attach(), moves add
    // nothing.
    std::size_t senders = 1;
    WaitQueue<> waiters;
};

}  // namespace detail

// The sending side of a latest-value channel; every copy keeps it alive.
template <class T>
class WatchSender {
public:
    WatchSender(const WatchSender& other) : core_(other.core_) { attach(); }
    // The source is left null, so its destructor's detach() changes no count.
    WatchSender(WatchSender&& other) noexcept : core_(std::move(other.core_)) {}
    // Takes its argument by value and swaps, so the previous core is detached when `other` is
    // destroyed.
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~WatchSender() { detach(); }

    void send(T value) {
        std::lock_guard lock(core_->mutex);
        core_->value = std::move(value);
        ++core_->version;
        core_->waiters.wake_all();
    }

    T borrow() const {
        std::lock_guard lock(core_->mutex);
        return core_->value;
    }

    WatchReceiver<T> subscribe() const;

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

    void attach() {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    void detach() {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            // The last sender gone wakes every receiver, whose changed() then returns false unless
            // a value is still unseen.
            if (--core_->senders == 0) {
                core_->waiters.wake_all();
            }
        }
    }

    std::shared_ptr<detail::WatchCore<T>> core_;
};

// The receiving side; copies track what they have seen on their own.
template <class T>
class WatchReceiver {
public:
    // The current value, marked seen.
    T borrow() {
        std::lock_guard lock(core_->mutex);
        seen_ = core_->version;
        return core_->value;
    }

    // Waits for a value not yet seen (and marks it seen): true on a change,
    // false once every sender is gone. Cancellable.
    Task<bool> changed() {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        detail::throw_if_cancelled(cancellation);
        // This copy is handed to the wait as `keep`, holding the core alive while the coroutine is
        // parked.
        std::shared_ptr<detail::WatchCore<T>> core = core_;
        {
            std::lock_guard lock(core->mutex);
            if (core->version != seen_) {
                seen_ = core->version;
                co_return true;
            }
        }
        auto op = std::make_shared<typename detail::WaitQueue<>::Op>();
        co_await core->waiters.wait(core, core->mutex, op,
                                    [&] { return core->version != seen_ || core->senders == 0; });
        cancellation = co_await asio::this_coro::cancellation_state;
        detail::throw_if_cancelled(cancellation);
        std::lock_guard lock(core->mutex);
        // Here the wait ended only because the senders were gone: with version 5 seen and no later
        // send, it reports false; a send followed by the last sender leaving still gives true
        // first.
        if (core->version == seen_) {
            co_return false;
        }
        seen_ = core->version;
        co_return true;
    }

private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
        : core_(std::move(core)), seen_(seen) {}

    std::shared_ptr<detail::WatchCore<T>> core_;
    std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(core_->mutex);
    // Starts at the current version, so the new receiver's first changed() waits for the next
    // send.
    return WatchReceiver<T>(core_, core_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
    // Seen at 0, the starting version, so the initial value does not count as a change.
    return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace remote_desktop_core::runtime
