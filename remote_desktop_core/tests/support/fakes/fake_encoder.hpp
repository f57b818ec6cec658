#pragma once

#include "capture/frame.hpp"
#include "encode/encoder.hpp"
#include "error/app_error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace remote_desktop_core::test {

// An encoder whose every result is decided by the test; counters are shared.
class FakeEncoder final : public encode::Encoder {
public:
    // Called with the frame and the number of earlier encode calls.
    using Step =
        std::function<Result<std::vector<encode::EncodedFrame>>(const capture::CaptureFrame& frame, std::uint64_t call)>;
    struct Stats {
        std::atomic<bool> destroyed{false};
        std::atomic<std::uint64_t> encodes{0};
        std::atomic<std::uint64_t> flushes{0};
        std::atomic<std::uint64_t> keyframe_requests{0};
        // Every figure given to set_bitrate, in order.
        std::vector<std::uint32_t> bitrates() const {
            std::lock_guard lock(mutex);
            return bitrates_set;
        }

        // Every figure given to set_link_bitrate, in order.
        std::vector<std::uint32_t> link_bitrates() const {
            std::lock_guard lock(mutex);
            return link_bitrates_set;
        }

        // Every time told the capture waited for the link, in ms, in order.
        std::vector<std::uint64_t> held_for_link() const {
            std::lock_guard lock(mutex);
            return held_set;
        }

        mutable std::mutex mutex;
        std::vector<std::uint32_t> bitrates_set;
        std::vector<std::uint32_t> link_bitrates_set;
        std::vector<std::uint64_t> held_set;
    };

    // Without a step each call gives one frame: the capture's timestamp, its
    // low eight bytes as data, and a key frame on the first call and on the
    // first call after a request.
    explicit FakeEncoder(Step step = {}) : step_(std::move(step)), stats_(std::make_shared<Stats>()) {}

    static encode::EncodedFrame frame_for(const capture::CaptureFrame& frame, bool keyframe) {
        encode::EncodedFrame out;
        out.timestamp = frame.timestamp;
        out.is_keyframe = keyframe;
        for (int i = 0; i < 8; ++i) out.data.push_back(static_cast<std::uint8_t>(frame.timestamp >> (8 * i)));
        return out;
    }

    ~FakeEncoder() override { stats_->destroyed = true; }
    FakeEncoder(const FakeEncoder&) = delete;
    FakeEncoder& operator=(const FakeEncoder&) = delete;

    std::shared_ptr<Stats> stats() const { return stats_; }

    Result<std::vector<encode::EncodedFrame>> encode(const capture::CaptureFrame& frame) override {
        const std::uint64_t call = stats_->encodes.fetch_add(1);
        const bool requested = std::exchange(keyframe_requested_, false);
        if (step_) return step_(frame, call);
        std::vector<encode::EncodedFrame> out;
        out.push_back(frame_for(frame, call == 0 || requested));
        return out;
    }
    void request_keyframe() override {
        ++stats_->keyframe_requests;
        keyframe_requested_ = true;
    }
    Result<void> set_bitrate(std::uint32_t bitrate) override {
        std::lock_guard lock(stats_->mutex);
        stats_->bitrates_set.push_back(bitrate);
        return {};
    }
    void set_link_bitrate(std::uint32_t bitrate) override {
        std::lock_guard lock(stats_->mutex);
        stats_->link_bitrates_set.push_back(bitrate);
    }
    void held_for_link(std::uint64_t ms) override {
        std::lock_guard lock(stats_->mutex);
        stats_->held_set.push_back(ms);
    }
    Result<std::vector<encode::EncodedFrame>> flush() override {
        ++stats_->flushes;
        return std::vector<encode::EncodedFrame>{};
    }

private:
    Step step_;
    std::shared_ptr<Stats> stats_;
    bool keyframe_requested_ = false;
};

}  // namespace remote_desktop_core::test
