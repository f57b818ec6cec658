#pragma once

#include "encode/encoder.hpp"

#include <cstdint>
#include <memory>
#include <vector>

class ISVCEncoder;

namespace remote_desktop_core::encode {

// H.264 encoder on OpenH264: studio-range I420 input, quality-mode rate
// control with frame skipping, an IDR picture every 60 pictures.
class OpenH264Encoder final : public Encoder {
public:
    // Refuses odd sizes and sizes under 16 x 16, which the codec cannot take.
    static Result<OpenH264Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate);

    OpenH264Encoder(OpenH264Encoder&&) noexcept;
    OpenH264Encoder& operator=(OpenH264Encoder&&) noexcept;
    ~OpenH264Encoder() override;

    Result<std::vector<EncodedFrame>> encode(const capture::CaptureFrame& frame) override;
    Result<std::vector<EncodedFrame>> flush() override;
    void request_keyframe() override { keyframe_requested_ = true; }
    Result<void> set_bitrate(std::uint32_t bitrate) override;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    struct Release {
        void operator()(ISVCEncoder* encoder) const;
    };

    OpenH264Encoder(std::unique_ptr<ISVCEncoder, Release> codec, std::uint32_t width, std::uint32_t height);
    void follow_frame_rate(std::uint64_t timestamp);

    std::unique_ptr<ISVCEncoder, Release> codec_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<std::uint8_t> i420_;
    // Input rate seen in the capture times; the codec's rate control spends
    // bitrate / rate bits on each picture, so it must know the real rate.
    std::uint64_t last_timestamp_ = 0;
    double mean_interval_ms_ = 0.0;
    float codec_rate_ = 0.0F;
    bool keyframe_requested_ = false;
};

}  // namespace remote_desktop_core::encode
