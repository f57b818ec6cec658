#pragma once

#include "error/app_error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace remote_desktop_core::decode {

// One decoded picture, RGBA with alpha 255, rows without gaps.
struct DecodedFrame {
    std::vector<std::uint8_t> rgba;
    std::uint64_t timestamp = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // JPEG file bytes at quality 1..100.
    Result<std::vector<std::uint8_t>> to_jpeg(std::uint8_t quality) const;
};

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    virtual Result<std::optional<DecodedFrame>> decode(std::span<const std::uint8_t> data, std::uint64_t timestamp) = 0;
    // The pixels of a picture nobody shows any more, for a later picture to
    // be written into: a fresh buffer of a large picture costs more than the
    // conversion into it (zeroing, and a page fault per 4 KiB).
    virtual void reuse(std::vector<std::uint8_t> pixels) { (void)pixels; }
};

}  // namespace remote_desktop_core::decode
