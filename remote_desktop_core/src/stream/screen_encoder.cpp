/*
 * Puts the picture policy in front of the OpenH264 wrapper. Each captured frame is loaded into the
 * codec, and the policy then picks skip, key or delta, and a quantiser. A picture that codes
 * larger than the policy's room is coded again as a key frame at coarser quantisers until it fits.
 * Two bit rates are kept: the pipeline's figure and the link's figure. The codec always gets the
 * lower of the two, while the policy's budget follows only the link.
 */
#include "stream/screen_encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace remote_desktop_core::stream {

Result<ScreenEncoder> ScreenEncoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t bitrate) {
    auto codec = encode::OpenH264Encoder::create(width, height, bitrate);
    if (!codec) return error::fail(std::move(codec.error()));
    return ScreenEncoder(std::move(*codec), bitrate);
}

ScreenEncoder::ScreenEncoder(encode::OpenH264Encoder codec, std::uint32_t bitrate)
    : codec_(std::move(codec)),
      policy_(bitrate, encode::OpenH264Encoder::kMaxQp),
      codec_bitrate_(bitrate),
      link_bitrate_(bitrate) {}

// The pipeline's figure is stored even if the codec refuses it, so later link changes still take
// the minimum of the two. Example: set to 4,000,000 with the link at 2,500,000 gives the codec
// 2,500,000.
Result<void> ScreenEncoder::set_bitrate(std::uint32_t bitrate) {
    codec_bitrate_ = bitrate;
    return codec_.set_bitrate(std::min(codec_bitrate_, link_bitrate_));
}

void ScreenEncoder::set_link_bitrate(std::uint32_t bitrate) {
    link_bitrate_ = bitrate;
    policy_.set_bitrate(bitrate);
    // A figure the codec refuses leaves it at its last one; the budget still holds.
    static_cast<void>(codec_.set_bitrate(std::min(codec_bitrate_, link_bitrate_)));
}

// A load failure ends the encode before the policy is asked, so the policy only ever sees frames
// the codec accepted.
Result<std::vector<encode::EncodedFrame>> ScreenEncoder::encode(const capture::CaptureFrame& frame) {
    auto same = codec_.load(frame);
    if (!same) return error::fail(std::move(same.error()));
    const auto choice = policy_.choose(frame.timestamp, *same);
    // Every result is a list of exactly one frame, whether the picture was skipped or sent.
    std::vector<encode::EncodedFrame> list(1);
    if (!choice) {
        list.front().timestamp = frame.timestamp;
        list.front().skipped = true;
        return list;
    }
    auto coded = code(frame.timestamp, *choice);
    if (!coded) return error::fail(std::move(coded.error()));
    // The policy is charged with the final size after any re-codes, and with whether that final
    // frame is a key frame.
    policy_.sent(frame.timestamp, coded->data.size(), coded->is_keyframe);
    list.front() = std::move(*coded);
    return list;
}

// A failed first encode gets one restart of the codec; a second failure is returned as it is.
Result<encode::EncodedFrame> ScreenEncoder::code(std::uint64_t timestamp, const PicturePolicy::Choice& choice) {
    auto coded = codec_.encode(timestamp, choice.key, choice.qp);
    if (!coded) coded = codec_.restart(timestamp, coded.error());
    if (!coded) return coded;
    // At the codec's largest quantiser there is nothing coarser to try, so an oversized frame is
    // sent anyway.
    if (choice.qp >= encode::OpenH264Encoder::kMaxQp) return coded;
    for (const int qp : policy_.bounding_quantisers(coded->data.size(), choice.room)) {
        // Room is in bits and size in bytes. Example: 5,000 bytes is 40,000 bits, which is more
        // than a room of 32,000, so the loop codes again at the next quantiser.
        if (8.0 * static_cast<double>(coded->data.size()) <= choice.room) break;
        auto again = codec_.encode(timestamp, true, qp);
        if (!again) return error::fail(AppError::Encoding(fmt::format("Encoding failed: {}", again.error().detail())));
        coded = std::move(again);
    }
    return coded;
}

// Returns an empty list, because encode hands back each picture in the same call.
Result<std::vector<encode::EncodedFrame>> ScreenEncoder::flush() { return std::vector<encode::EncodedFrame>{}; }

}  // namespace remote_desktop_core::stream
