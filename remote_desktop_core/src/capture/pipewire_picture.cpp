/*
 * Turns one mapped PipeWire buffer into a CaptureFrame at the capturer's fixed, even size. The
 * buffer is copied whole when its negotiated size matches, and otherwise cropped or padded with
 * black row by row.
 */
#include "capture/pipewire_picture.hpp"

#include <algorithm>
#include <cstring>

namespace remote_desktop_core::capture {

// Clears the lowest bit, so odd sizes round down: 1081 becomes 1080, and 1920 stays 1920.
std::uint32_t reported_dimension(std::uint32_t negotiated) { return negotiated & ~1u; }

std::optional<CaptureFrame> picture_from_chunk(const ChunkView& chunk, const StreamFormat& format,
                                               std::uint32_t out_width, std::uint32_t out_height,
                                               std::uint64_t timestamp) {
    if (chunk.size == 0 || chunk.mapped == nullptr) return std::nullopt;
    // Widened to 64 bits so that offset plus size cannot wrap before the comparison.
    if (std::uint64_t{chunk.offset} + chunk.size > chunk.maxsize) return std::nullopt;

    const std::uint8_t* src = chunk.mapped + chunk.offset;
    const std::uint64_t src_stride =
        chunk.stride > 0 ? static_cast<std::uint64_t>(chunk.stride) : std::uint64_t{format.width} * 4;

    CaptureFrame picture;
    picture.timestamp = timestamp;
    picture.width = out_width;
    picture.height = out_height;
    picture.format = format.rgb_order ? PixelFormat::Rgba : PixelFormat::Bgra;

    if (format.width == out_width && format.height == out_height) {
        picture.data.assign(src, src + chunk.size);
        picture.stride = static_cast<std::uint32_t>(src_stride);
        return picture;
    }

    // Another size than the capturer reported: keep the reported one.
    picture.stride = out_width * 4;
    // Zero-filled first, so the padding columns and rows stay black.
    picture.data.assign(std::size_t{picture.stride} * out_height, 0);
    const std::uint64_t row_bytes = std::uint64_t{std::min(out_width, format.width)} * 4;
    const std::uint32_t rows = std::min(out_height, format.height);
    for (std::uint32_t y = 0; y < rows; ++y) {
        // Example: reported 1920x1080, negotiated 1921x1081, stride 7684. Then row_bytes is 7680
        // and rows is 1080, so the last column and row are dropped.
        const std::uint64_t start = y * src_stride;
        // A short chunk ends the copy early, and its last row may be partial.
        if (start >= chunk.size) break;
        const std::uint64_t n = std::min<std::uint64_t>(row_bytes, chunk.size - start);
        std::memcpy(picture.data.data() + std::size_t{y} * picture.stride, src + start, n);
    }
    return picture;
}

}  // namespace remote_desktop_core::capture
