#pragma once

#include "decode/decoder.hpp"
#include "decode/jpeg_writer.hpp"
#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace remote_desktop_app::commands {

// Sequence number (u64), width and height (u32 each), little-endian.
inline constexpr std::size_t kFrameHeaderSize = 16;

// The JPEG quality for the quality setting: 0, 1, 2 give 55, 75, 90; any
// other value gives the default's 75.
std::uint8_t jpeg_quality(std::uint32_t level);

// The header followed by the JPEG bytes, in one buffer of exactly that size.
std::vector<std::uint8_t> frame_reply(std::uint64_t seq, std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> jpeg);

// The size the page shows pictures at, in device pixels.
struct ShownSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Encodes `picture` with the view's `jpeg` at the quality of `level`, scaled
// down to fit `shown` when it is larger, and frames it under `seq`, the JPEG
// written once, behind the header. The header always carries the picture's
// own size: the page maps the pointer through it.
// Blocks for the encoding: call it on a worker, with no lock held.
remote_desktop_core::Result<std::vector<std::uint8_t>> encode_frame_reply(
    remote_desktop_core::decode::JpegWriter& jpeg, const remote_desktop_core::decode::DecodedFrame& picture,
    std::uint64_t seq, std::uint32_t level, std::optional<ShownSize> shown = std::nullopt);

}  // namespace remote_desktop_app::commands
