#pragma once

#include "capture/frame.hpp"
#include "error/app_error.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace remote_desktop_core::capture {

// The PipeWire capturer's picture slot, shared by the capture thread (which
// stores) and the capturer (which copies out). Empty until the first picture,
// never emptied after. A copy that fails while the lock is held leaves the
// slot broken, as its state can no longer be trusted.
class LatestPicture {
public:
    // Replaces the picture; discarded when the slot is broken.
    void store(CaptureFrame picture);

    // A copy of the newest picture. Looks at once, then waits for a store
    // (looking again at least every `poll`) until `wait` has passed on a
    // monotonic clock.
    Result<CaptureFrame> copy_latest(std::chrono::steady_clock::duration wait,
                                     std::chrono::steady_clock::duration poll);

    // Whether any picture has been stored.
    bool has_picture();

    // Whether a picture arrived within `wait`, woken by the store.
    bool wait_first(std::chrono::steady_clock::duration wait, std::chrono::steady_clock::duration poll);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<CaptureFrame> latest_;
    bool broken_ = false;
};

}  // namespace remote_desktop_core::capture
