#pragma once

#include "capture/capturer.hpp"
#include "capture/frame.hpp"
#include "error/app_error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

struct xcb_connection_t;

namespace remote_desktop_core::capture {

// Grabs the whole default screen of the display named by DISPLAY through
// MIT-SHM. The size is fixed at creation.
class X11Capturer final : public Capturer {
public:
    // Fails with AppError::Capture when the display, its pixel layout, the
    // shared-memory segment or the server's attachment of it does not work.
    static Result<std::unique_ptr<X11Capturer>> create();

    ~X11Capturer() override;
    X11Capturer(const X11Capturer&) = delete;
    X11Capturer& operator=(const X11Capturer&) = delete;

    // Blocks for one round trip to the X server and one copy of the screen.
    Result<CaptureFrame> capture_frame() override;
    // Told by the server's DAMAGE extension; without it, always changed.
    bool wait_for_change(std::chrono::milliseconds at_most) override;
    std::uint32_t width() const override;
    std::uint32_t height() const override;

private:
    struct Connection;
    struct Segment;

    X11Capturer(std::unique_ptr<Connection> conn, std::unique_ptr<Segment> segment, std::uint32_t root,
                std::uint16_t width, std::uint16_t height);

    // Destroyed in reverse order: the segment goes before the connection closes.
    std::unique_ptr<Connection> conn_;
    std::unique_ptr<Segment> segment_;
    std::uint32_t root_;
    std::uint16_t width_;
    std::uint16_t height_;
    // The root window's damage object (0: none) and its notify event's code.
    std::uint32_t damage_ = 0;
    std::uint8_t damage_event_ = 0;
    bool damaged_ = true;
};

}  // namespace remote_desktop_core::capture
