#pragma once

#include "capture/frame.hpp"
#include "error/app_error.hpp"

#include <cstdint>

namespace remote_desktop_core::capture {

// A screen capturer; delivers as soon as it is created, and destroying it
// ends the capture. Never called concurrently.
class Capturer {
public:
    virtual ~Capturer() = default;
    // May block the caller.
    virtual Result<CaptureFrame> capture_frame() = 0;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
};

}  // namespace remote_desktop_core::capture
