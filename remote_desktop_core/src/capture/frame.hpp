#pragma once

#include <cstdint>
#include <vector>

namespace remote_desktop_core::capture {

enum class PixelFormat : std::uint8_t { Bgra = 0, Rgba = 1, Rgb = 2 };

// One captured screen picture.
struct CaptureFrame {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp = 0;  // capture time, ms since the Unix epoch
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;  // bytes from one row to the next
    PixelFormat format = PixelFormat::Bgra;

    // Packed RGB, exactly width * height * 3 bytes; pixels the data does not
    // wholly hold come out black.
    std::vector<std::uint8_t> to_rgb() const;
};

}  // namespace remote_desktop_core::capture
