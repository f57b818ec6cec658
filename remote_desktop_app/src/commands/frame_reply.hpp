#pragma once

#include "decode/decoder.hpp"
#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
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

// Encodes `picture` at the quality of `level` and frames it under `seq`.
// Blocks for the encoding: call it on a worker, with no lock held.
remote_desktop_core::Result<std::vector<std::uint8_t>> encode_frame_reply(
    const remote_desktop_core::decode::DecodedFrame& picture, std::uint64_t seq, std::uint32_t level);

}  // namespace remote_desktop_app::commands
