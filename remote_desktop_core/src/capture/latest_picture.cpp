#include "capture/latest_picture.hpp"

#include <thread>
#include <utility>

namespace remote_desktop_core::capture {

void LatestPicture::store(CaptureFrame picture) {
    std::optional<CaptureFrame> previous;
    {
        std::lock_guard lock(mutex_);
        if (broken_) return;
        previous = std::exchange(latest_, std::move(picture));
    }
    // The old picture is released outside the lock.
}

bool LatestPicture::wait_first(std::chrono::steady_clock::duration wait, std::chrono::steady_clock::duration poll) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (latest_ || broken_) return latest_.has_value();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

Result<CaptureFrame> LatestPicture::copy_latest(std::chrono::steady_clock::duration wait,
                                                std::chrono::steady_clock::duration poll) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (broken_) return error::fail(AppError::Capture("состояние захвата отравлено"));
            if (latest_) {
                try {
                    return CaptureFrame(*latest_);
                } catch (...) {
                    broken_ = true;
                    throw;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return error::fail(AppError::Capture("кадр ещё не получен"));
        }
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace remote_desktop_core::capture
