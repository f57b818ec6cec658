#pragma once

#include "decode/decoder.hpp"
#include "error/app_error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace remote_desktop_core::test {

// A decoder whose every answer is decided by the test; counters are shared.
class FakeDecoder final : public decode::VideoDecoder {
public:
    // Called with the bytes, the timestamp and the number of earlier calls.
    using Step = std::function<Result<std::optional<decode::DecodedFrame>>(
        std::span<const std::uint8_t> data, std::uint64_t timestamp, std::uint64_t call)>;
    struct Stats {
        std::atomic<bool> destroyed{false};
        std::atomic<std::uint64_t> decodes{0};
        std::atomic<std::uint64_t> reused{0};
    };

    // Without a step every call gives a picture (see picture()).
    explicit FakeDecoder(Step step = {}) : step_(std::move(step)), stats_(std::make_shared<Stats>()) {}

    // A width x height picture with the given timestamp, every byte of it the
    // first data byte (0 for empty data), alpha included.
    static decode::DecodedFrame picture(std::span<const std::uint8_t> data, std::uint64_t timestamp,
                                        std::uint32_t width = 2, std::uint32_t height = 2) {
        decode::DecodedFrame f;
        f.width = width;
        f.height = height;
        f.timestamp = timestamp;
        f.rgba.assign(std::size_t{width} * height * 4, data.empty() ? 0 : data[0]);
        return f;
    }

    ~FakeDecoder() override { stats_->destroyed = true; }
    FakeDecoder(const FakeDecoder&) = delete;
    FakeDecoder& operator=(const FakeDecoder&) = delete;

    std::shared_ptr<Stats> stats() const { return stats_; }

    Result<std::optional<decode::DecodedFrame>> decode(std::span<const std::uint8_t> data,
                                                       std::uint64_t timestamp) override {
        const std::uint64_t call = stats_->decodes.fetch_add(1);
        if (step_) return step_(data, timestamp, call);
        return std::optional<decode::DecodedFrame>(picture(data, timestamp));
    }

    void reuse(std::vector<std::uint8_t>) override { stats_->reused.fetch_add(1); }

private:
    Step step_;
    std::shared_ptr<Stats> stats_;
};

}  // namespace remote_desktop_core::test
