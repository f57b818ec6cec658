/*
 * Holds the newest picture behind a mutex and wakes waiters through a condition variable when one
 * is stored. copy_latest and wait_first loop against a fixed deadline, so a spurious or
 * poll-bounded wakeup only rechecks the state.
 */
#include "capture/latest_picture.hpp"

#include <utility>

namespace remote_desktop_core::capture {

void LatestPicture::store(CaptureFrame picture) {
    std::optional<CaptureFrame> previous;
    {
        std::lock_guard lock(mutex_);
        if (broken_) return;
        previous = std::exchange(latest_, std::move(picture));
    }
    // Notifying after the lock is released keeps woken waiters from blocking again at once on the
    // mutex.
    arrived_.notify_all();
    // The old picture is released outside the lock.
}

bool LatestPicture::has_picture() {
    std::lock_guard lock(mutex_);
    return latest_.has_value();
}

bool LatestPicture::wait_first(std::chrono::steady_clock::duration wait, std::chrono::steady_clock::duration poll) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex_);
    for (;;) {
        // A broken slot ends the wait at once. The answer is then whether a picture had been
        // stored before it broke.
        if (latest_ || broken_) return latest_.has_value();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Taking the minimum with the remaining time keeps the last wait from running past the
        // deadline.
        arrived_.wait_for(lock, std::min(poll, deadline - now));
    }
}

Result<CaptureFrame> LatestPicture::copy_latest(std::chrono::steady_clock::duration wait,
                                                std::chrono::steady_clock::duration poll) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (broken_) return error::fail(AppError::Capture("состояние захвата отравлено"));
        if (latest_) {
            // The copy is made under the lock. If it throws, the slot is marked broken and the
            // exception is rethrown, so every later copy fails with a capture error.
            try {
                return CaptureFrame(*latest_);
            } catch (...) {
                broken_ = true;
                throw;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // With a zero `wait` and no picture yet, this fails on the first pass.
        if (now >= deadline) return error::fail(AppError::Capture("кадр ещё не получен"));
        // Woken by the next store; `poll` only bounds each wait.
        arrived_.wait_for(lock, std::min(poll, deadline - now));
    }
}

}  // namespace remote_desktop_core::capture
