#pragma once

#include "capture/frame.hpp"
#include "encode/encoder.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

class ISVCEncoder;

namespace remote_desktop_core::encode {

// H.264 on OpenH264: studio-range I420 input, bit-rate rate control that
// gives up quality before pictures, and no key frame or skipped picture of
// its own choosing. It codes the picture it was last given, as a key frame
// or not, at the rate control's quantiser or a fixed one; which pictures go
// out and how is the caller's choice. A failed encode re-creates the codec.
class OpenH264Encoder {
public:
    static constexpr int kMaxQp = 51;

    // Refuses odd sizes and sizes under 16 x 16, which the codec cannot take.
    static Result<OpenH264Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate);

    OpenH264Encoder(OpenH264Encoder&&) noexcept;
    OpenH264Encoder& operator=(OpenH264Encoder&&) noexcept;
    ~OpenH264Encoder();

    // Converts the picture for the next encode and follows its capture time;
    // true when it is the same as the one given before.
    Result<bool> load(const capture::CaptureFrame& frame);
    // Codes the loaded picture; `qp` 0 leaves the quantiser to the rate
    // control. The error's detail is the codec's own text.
    Result<EncodedFrame> encode(std::uint64_t timestamp, bool key, int qp = 0);
    // After a failed encode: a failed call can leave the codec unusable (after
    // an overflow it frees its own state and fails every later call), so a
    // fresh one, whose first picture is a key frame, codes the loaded picture.
    Result<EncodedFrame> restart(std::uint64_t timestamp, const AppError& failure);
    // Target bit rate of the rate control in bit/s from the next picture on.
    Result<void> set_bitrate(std::uint32_t bitrate);
    // The next picture comes `ms` late for the link: not counted in the rate.
    void held_for_link(std::uint64_t ms) { held_ms_ += ms; }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    struct Release {
        void operator()(ISVCEncoder* encoder) const;
    };

    OpenH264Encoder(std::unique_ptr<ISVCEncoder, Release> codec, std::uint32_t width, std::uint32_t height,
                    std::uint32_t bitrate);
    static std::expected<std::unique_ptr<ISVCEncoder, Release>, std::string> open_codec(std::uint32_t width,
                                                                                         std::uint32_t height,
                                                                                         std::uint32_t bitrate,
                                                                                         float frame_rate);
    void follow_frame_rate(std::uint64_t timestamp);
    // A fixed quantiser for the next picture; 0 hands it back to the rate control.
    Result<void> fix_quantiser(int qp);
    // Encodes the converted picture in i420_, as a key frame when `key`.
    std::expected<EncodedFrame, std::string> encode_i420(std::uint64_t timestamp, bool key, int qp);

    std::unique_ptr<ISVCEncoder, Release> codec_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t bitrate_ = 0;
    std::vector<std::uint8_t> i420_;
    std::vector<std::uint8_t> previous_i420_;
    // Input rate seen in the capture times; the codec's rate control spends
    // bitrate / rate bits on each picture, so it must know the real rate.
    std::uint64_t last_timestamp_ = 0;
    double mean_interval_ms_ = 0.0;
    float codec_rate_ = 0.0F;
    std::uint64_t held_ms_ = 0;
};

}  // namespace remote_desktop_core::encode
