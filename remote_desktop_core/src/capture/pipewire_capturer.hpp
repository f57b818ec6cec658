#pragma once

#include "capture/capturer.hpp"
#include "capture/frame.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace remote_desktop_core::capture {

class LatestPicture;
class StopChannel;

// The Wayland capturer: a thread "morvik-pipewire" holds the ScreenCast
// conversation with the desktop portal, then plays the chosen node with
// PipeWire and keeps the newest picture. Every picture has the size reported
// at creation.
class PipeWireCapturer final : public Capturer {
public:
    // Blocks until the stream's format is known, for at most the portal
    // start-up limit (90 s); fails with AppError::Capture.
    static Result<std::unique_ptr<PipeWireCapturer>> create();

    ~PipeWireCapturer() override;
    PipeWireCapturer(const PipeWireCapturer&) = delete;
    PipeWireCapturer& operator=(const PipeWireCapturer&) = delete;

    // A copy of the newest picture; waits up to about 500 ms for a first one.
    Result<CaptureFrame> capture_frame() override;
    bool has_picture() const override;
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

    // Stops the capture thread (which closes the portal session) and waits
    // for it; again does nothing.
    void shutdown();

private:
    PipeWireCapturer(std::shared_ptr<LatestPicture> shared, std::shared_ptr<StopChannel> stop_tx,
                     std::thread thread, std::uint32_t width, std::uint32_t height);

    std::shared_ptr<LatestPicture> shared_;
    std::shared_ptr<StopChannel> stop_tx_;
    std::optional<std::thread> thread_;
    std::uint32_t width_;
    std::uint32_t height_;
};

}  // namespace remote_desktop_core::capture
