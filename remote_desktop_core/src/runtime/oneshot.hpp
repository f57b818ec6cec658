/*
 * A single-use channel carries one value of T from a sender to a receiver, both sharing a
 * OneshotCore guarded by its mutex. send() stores the value and wakes the waiting receiver, unless
 * the receiver was dropped. Dropping an unsent sender marks it gone and wakes the receiver, whose
 * wait then ends with nullopt. Dropping the receiver marks it gone and destroys any value already
 * delivered. oneshot() is the only way to create the pair.
 */
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace remote_desktop_core::runtime {

template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
struct OneshotCore {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitQueue<> waiters;
};

}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            drop();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // From any thread; false if the receiver is gone (or a value was sent already).
    bool send(T value) {
        if (!core_) {
            return false;
        }
        // Moving core_ out first leaves the sender empty, so a second send returns false and the
        // destructor's drop() does nothing.
        auto core = std::move(core_);
        std::lock_guard lock(core->mutex);
        // Set before the receiver is checked, so the sender counts as gone once send returns,
        // whichever way it ends.
        core->sender_alive = false;
        if (!core->receiver_alive) {
            return false;
        }
        core->value.emplace(std::move(value));
        core->waiters.wake_all();
        return true;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

    // Unsent: the receiver sees the end.
    void drop() {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            core_->sender_alive = false;
            core_->waiters.wake_all();
            core_.reset();
        }
    }

    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The value, or nullopt once the sender went away unsent. Cancellable
    // (takes nothing when cancelled).
    Task<std::optional<T>> wait() { return wait_on(core_); }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

    static Task<std::optional<T>> wait_on(std::shared_ptr<detail::OneshotCore<T>> core) {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        detail::throw_if_cancelled(cancellation);
        if (!core) {
            co_return std::nullopt;
        }
        auto op = std::make_shared<typename detail::WaitQueue<>::Op>();
        co_await core->waiters.wait(core, core->mutex, op, [&] { return core->value || !core->sender_alive; });
        // Checked again after waking, so a wait cancelled while parked takes nothing and leaves
        // the value in the core.
        cancellation = co_await asio::this_coro::cancellation_state;
        detail::throw_if_cancelled(cancellation);
        std::lock_guard lock(core->mutex);
        // Moves the value out and leaves the core empty; nullopt comes back when the sender was
        // dropped unsent.
        std::optional<T> value = std::exchange(core->value, std::nullopt);
        co_return value;
    }

    void drop() {
        if (core_) {
            std::optional<T> dropped;
            {
                std::lock_guard lock(core_->mutex);
                core_->receiver_alive = false;
                // The value is moved out under the lock and destroyed after the lock is released,
                // so T's destructor never runs while the mutex is held.
                dropped = std::exchange(core_->value, std::nullopt);
            }
            core_.reset();
        }
    }

    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto core = std::make_shared<detail::OneshotCore<T>>();
    return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace remote_desktop_core::runtime
