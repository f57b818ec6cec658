/*
 * Guards a value of T behind a lock that a coroutine can hold across suspension. lock() takes the
 * lock at once when it is free; otherwise it parks in the Core's wait queue. The returned Guard
 * gives access to the value and unlocks when it is destroyed or overwritten. With waiters queued,
 * unlock() keeps the locked flag set and wakes the front one, so the lock passes on with no gap
 * for another caller to slip into. Core sits behind a shared_ptr, so a parked wait keeps its queue
 * and mutex alive.
 */
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace remote_desktop_core::runtime {

// A lock held across co_await. Handed on in the order of asking; a cancelled
// wait leaves the queue and the lock goes to the next waiter. Not re-entrant.
template <class T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        // Releases the lock this guard already holds before taking over the other's, so assigning
        // a guard never leaks a held lock; a moved-from guard has a null owner and releases
        // nothing.
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        void release() {
            if (owner_ != nullptr) {
                std::exchange(owner_, nullptr)->unlock();
            }
        }

        AsyncMutex* owner_;
    };

    template <class... A>
        requires std::is_constructible_v<T, A...>
    explicit AsyncMutex(A&&... args) : core_(std::make_shared<Core>()), value_(std::forward<A>(args)...) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock() {
        // Checked before touching the lock, so a caller that is already cancelled neither takes
        // the lock nor joins the queue.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        detail::throw_if_cancelled(cancellation);
        // This local copy is what the parked wait holds to keep the Core alive.
        std::shared_ptr<Core> core = core_;
        {
            std::lock_guard lock(core->mutex);
            if (take(*core)) {
                co_return Guard(this);
            }
        }
        auto op = std::make_shared<typename detail::WaitQueue<>::Op>();
        // unlock() hands the lock over before it wakes us.
        co_await core->waiters.wait(core, core->mutex, op, [&] { return take(*core); });
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        std::lock_guard lock(core_->mutex);
        if (!take(*core_)) {
            return std::nullopt;
        }
        return Guard(this);
    }

private:
    struct Core {
        std::mutex mutex;
        // Stays true while the lock passes straight from holder to waiter.
        bool locked = false;
        detail::WaitQueue<> waiters;
    };

    static bool take(Core& core) {
        if (core.locked) {
            return false;
        }
        core.locked = true;
        return true;
    }

    void unlock() {
        std::lock_guard lock(core_->mutex);
        if (core_->waiters.empty()) {
            core_->locked = false;
        } else {
            core_->waiters.wake_front();
        }
    }

    std::shared_ptr<Core> core_;
    T value_;
};

}  // namespace remote_desktop_core::runtime
