#pragma once

#include "encode/encoder.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ISVCEncoder;

namespace remote_desktop_core::encode {

// H.264 encoder on OpenH264: studio-range I420 input, bit-rate rate control
// that gives up quality before pictures, an IDR picture every 60 pictures and
// at least every 2 s of capture time (4 s while the budget is short, and not
// while it is spent), and one more
// when the screen has been still for a second. While the budget is short the
// pictures are coded at the largest quantiser, and no picture is larger than
// the budget has room for unless even that quantiser cannot make it fit. A
// failed encode re-creates the codec.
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

    OpenH264Encoder(std::unique_ptr<ISVCEncoder, Release> codec, std::uint32_t width, std::uint32_t height,
                    std::uint32_t bitrate);
    static std::expected<std::unique_ptr<ISVCEncoder, Release>, std::string> open_codec(std::uint32_t width,
                                                                                         std::uint32_t height,
                                                                                         std::uint32_t bitrate,
                                                                                         float frame_rate);
    void follow_frame_rate(std::uint64_t timestamp);
    // Leaky bucket over the encoded bits; true while pictures are dropped.
    bool over_budget(std::uint64_t timestamp);
    // Bits a picture may take now.
    double picture_room() const;
    // The viewer cannot go on without one: the first picture, or one asked for.
    bool keyframe_needed(std::uint64_t timestamp) const;
    // Due by the picture count or the time since the last one.
    bool keyframe_periodic(std::uint64_t timestamp, bool short_budget) const;
    // Codes the picture again, as a key frame at fixed quantisers, while it exceeds `room`.
    std::expected<EncodedFrame, std::string> bound_size(EncodedFrame picture, double room);
    // A fixed quantiser for the next picture; 0 hands it back to the rate control.
    Result<void> fix_quantiser(int qp);
    // Encodes the converted picture in i420_, as a key frame when `key`.
    std::expected<EncodedFrame, std::string> encode_i420(std::uint64_t timestamp, bool key, int qp = 0);

    std::unique_ptr<ISVCEncoder, Release> codec_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t bitrate_ = 0;
    // What the link was given at creation; the budget that drops pictures
    // follows it. A later figure steers only the codec's rate control: the
    // pipeline lowers it for slow encodes, which say nothing about the link,
    // and busy content that is already at the largest quantiser would only
    // lose its pictures to it.
    std::uint32_t budget_bitrate_ = 0;
    std::vector<std::uint8_t> i420_;
    std::vector<std::uint8_t> previous_i420_;
    std::uint64_t last_change_ = 0;
    double budget_bits_ = 0.0;
    std::uint64_t budget_time_ = 0;
    bool still_refreshed_ = false;
    // Input rate seen in the capture times; the codec's rate control spends
    // bitrate / rate bits on each picture, so it must know the real rate.
    std::uint64_t last_timestamp_ = 0;
    double mean_interval_ms_ = 0.0;
    float codec_rate_ = 0.0F;
    bool keyframe_requested_ = false;
    std::optional<std::uint64_t> last_keyframe_;
    unsigned pictures_since_key_ = 0;
};

}  // namespace remote_desktop_core::encode
