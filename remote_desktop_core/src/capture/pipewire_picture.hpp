#pragma once

#include "capture/frame.hpp"

#include <cstdint>
#include <optional>

namespace remote_desktop_core::capture {

// The first data block of a PipeWire buffer as the process callback sees it.
struct ChunkView {
    const std::uint8_t* mapped = nullptr;  // null when the block is not mapped
    std::uint32_t maxsize = 0;             // bytes mapped at `mapped`
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::int32_t stride = 0;
};

// The negotiated raw video format, as far as pictures need it.
struct StreamFormat {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool rgb_order = false;  // RGBA or RGBx; every other format is taken as BGR order
};

// The size the capturer reports for a negotiated one: even, so the encoder's
// 2x2 chroma blocks fit.
std::uint32_t reported_dimension(std::uint32_t negotiated);

// The picture one buffer carries, at the capturer's size out_width x
// out_height. A buffer of exactly that size is copied as it is (size bytes
// from offset, with its stride); one of another size is cropped or padded
// with black to it. Nothing when the chunk is empty, unmapped or reaches
// past the mapped block.
std::optional<CaptureFrame> picture_from_chunk(const ChunkView& chunk, const StreamFormat& format,
                                               std::uint32_t out_width, std::uint32_t out_height,
                                               std::uint64_t timestamp);

}  // namespace remote_desktop_core::capture
