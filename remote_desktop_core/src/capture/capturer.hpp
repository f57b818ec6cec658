#pragma once

#include "capture/frame.hpp"
#include "error/app_error.hpp"

#include <chrono>
#include <cstdint>

namespace remote_desktop_core::capture {

// A screen capturer; delivers as soon as it is created, and destroying it
// ends the capture. Never called concurrently.
class Capturer {
public:
    virtual ~Capturer() = default;
    // May block the caller.
    virtual Result<CaptureFrame> capture_frame() = 0;
    // Waits up to `at_most` for the screen to change after the last capture;
    // false when it stayed still. One that cannot tell says it changed.
    // May block the caller.
    virtual bool wait_for_change(std::chrono::milliseconds at_most) {
        (void)at_most;
        return true;
    }
    // Whether a picture has come at all: a source that hands one over only
    // when the screen changes (a portal's, on a still screen) has none at
    // first, and a capture failing meanwhile is waiting, not a fault.
    virtual bool has_picture() const { return true; }
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
};

}  // namespace remote_desktop_core::capture
