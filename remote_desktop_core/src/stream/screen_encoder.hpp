#pragma once

#include "encode/encoder.hpp"
#include "encode/openh264_encoder.hpp"
#include "stream/picture_policy.hpp"

#include <cstdint>
#include <vector>

namespace remote_desktop_core::stream {

// The host's encoder: the picture policy over the OpenH264 wrapper. A
// picture the policy does not send comes back as one frame marked skipped.
class ScreenEncoder final : public encode::Encoder {
public:
    // The wrapper's own refusals (sizes the codec cannot take).
    static Result<ScreenEncoder> create(std::uint32_t width, std::uint32_t height,
                                        std::uint32_t bitrate = kStreamBitrate);

    Result<std::vector<encode::EncodedFrame>> encode(const capture::CaptureFrame& frame) override;
    Result<std::vector<encode::EncodedFrame>> flush() override;
    void request_keyframe() override { policy_.request_keyframe(); }
    // Steers the codec's rate control (the pipeline lowers it for slow
    // encodes); the policy's budget follows the link only.
    Result<void> set_bitrate(std::uint32_t bitrate) override;
    // The budget and the codec's rate both follow it; the codec keeps the
    // lower of it and its own figure.
    void set_link_bitrate(std::uint32_t bitrate) override;
    void held_for_link(std::uint64_t ms) override { codec_.held_for_link(ms); }

    std::uint32_t width() const { return codec_.width(); }
    std::uint32_t height() const { return codec_.height(); }

private:
    ScreenEncoder(encode::OpenH264Encoder codec, std::uint32_t bitrate);
    Result<encode::EncodedFrame> code(std::uint64_t timestamp, const PicturePolicy::Choice& choice);

    encode::OpenH264Encoder codec_;
    PicturePolicy policy_;
    std::uint32_t codec_bitrate_;
    std::uint32_t link_bitrate_;
};

}  // namespace remote_desktop_core::stream
