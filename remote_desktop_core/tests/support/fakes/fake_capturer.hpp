#pragma once

#include "capture/capturer.hpp"
#include "capture/frame.hpp"
#include "error/app_error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace remote_desktop_core::test {

// A capturer whose every capture is decided by the test. The counters are
// shared, so they stay readable after the capturer has been handed away.
class FakeCapturer final : public capture::Capturer {
public:
    // Called with the number of earlier captures (0 for the first).
    using Step = std::function<Result<capture::CaptureFrame>(std::uint64_t call)>;
    struct Stats {
        std::atomic<bool> destroyed{false};
        std::atomic<std::uint64_t> captures{0};
        // What has_picture answers.
        std::atomic<bool> has_picture{true};
    };

    // Without a step every capture is a black BGRA frame of the given size
    // whose timestamp is the capture's number, counted from 1.
    FakeCapturer(std::uint32_t width, std::uint32_t height, Step step = {})
        : width_(width), height_(height), step_(std::move(step)), stats_(std::make_shared<Stats>()) {}

    static capture::CaptureFrame solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                       std::uint8_t b, std::uint64_t timestamp = 0) {
        capture::CaptureFrame f;
        f.width = width;
        f.height = height;
        f.stride = width * 4;
        f.format = capture::PixelFormat::Bgra;
        f.timestamp = timestamp;
        f.data.resize(std::size_t{width} * height * 4);
        for (std::size_t i = 0; i < f.data.size(); i += 4) {
            f.data[i] = b;
            f.data[i + 1] = g;
            f.data[i + 2] = r;
            f.data[i + 3] = 0;
        }
        return f;
    }

    ~FakeCapturer() override { stats_->destroyed = true; }
    FakeCapturer(const FakeCapturer&) = delete;
    FakeCapturer& operator=(const FakeCapturer&) = delete;

    std::shared_ptr<Stats> stats() const { return stats_; }

    bool has_picture() const override { return stats_->has_picture; }

    Result<capture::CaptureFrame> capture_frame() override {
        const std::uint64_t call = stats_->captures.fetch_add(1);
        if (step_) return step_(call);
        return solid(width_, height_, 0, 0, 0, call + 1);
    }
    // Without one, the screen always counts as changed.
    void on_wait_for_change(std::function<bool(std::chrono::milliseconds)> wait) { wait_ = std::move(wait); }
    bool wait_for_change(std::chrono::milliseconds at_most) override { return wait_ ? wait_(at_most) : true; }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

private:
    std::uint32_t width_;
    std::uint32_t height_;
    Step step_;
    std::function<bool(std::chrono::milliseconds)> wait_;
    std::shared_ptr<Stats> stats_;
};

}  // namespace remote_desktop_core::test
