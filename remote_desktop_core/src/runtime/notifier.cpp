/*
 * Implements Notifier with a generation counter. Registering records the current count;
 * notify_waiters() bumps it and wakes every parked wait; a registration counts as woken once the
 * counts differ.
 */
#include "runtime/notifier.hpp"

#include "runtime/wait_queue.hpp"

namespace remote_desktop_core::runtime {

struct Notifier::Core {
    std::mutex mutex;
    std::uint64_t generation = 0;
    detail::WaitQueue<> waiters;
};

namespace {

// By value, so a temporary Registration may be awaited.
Task<void> wait_for(std::shared_ptr<void> keep, std::mutex& mutex, detail::WaitQueue<>& waiters,
                    const std::uint64_t& generation, std::uint64_t registered) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    detail::throw_if_cancelled(cancellation);
    {
        std::lock_guard lock(mutex);
        // A notify since registering has already happened, so the wait returns without parking.
        if (generation != registered) {
            co_return;
        }
    }
    auto op = std::make_shared<detail::WaitQueue<>::Op>();
    co_await waiters.wait(keep, mutex, op, [&] { return generation != registered; });
}

}  // namespace

Task<void> Notifier::Registration::wait() const {
    // Passes the shared Core as the value to keep, so the referenced mutex, queue and counter stay
    // alive while the wait is parked, even after the Registration is gone.
    return wait_for(core_, core_->mutex, core_->waiters, core_->generation, generation_);
}

bool Notifier::Registration::woken() const {
    std::lock_guard lock(core_->mutex);
    return core_->generation != generation_;
}

Notifier::Notifier() : core_(std::make_shared<Core>()) {}

void Notifier::notify_waiters() {
    std::lock_guard lock(core_->mutex);
    ++core_->generation;
    core_->waiters.wake_all();
}

Notifier::Registration Notifier::register_waiter() {
    std::lock_guard lock(core_->mutex);
    return Registration(core_, core_->generation);
}

Task<void> Notifier::notified() { return register_waiter().wait(); }

}  // namespace remote_desktop_core::runtime
