#pragma once

#include "capture/frame.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <span>

namespace remote_desktop_core::encode {

// Bytes of an I420 picture: the Y plane (width x height) followed by the U and
// V planes ((width / 2) x (height / 2) each), rows without gaps.
std::size_t i420_size(std::uint32_t width, std::uint32_t height);

// Packed RGB (width x height x 3 bytes) to studio-range I420 with 2 x 2 chroma
// averaging. The coefficients are exact binary fractions, so this integer form
// gives the single-precision results bit for bit. Width and height must be
// even and `out` must hold i420_size bytes.
Result<void> rgb_to_i420(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                         std::span<std::uint8_t> out);

// The same conversion straight from a frame's pixels, without the packed RGB
// copy; the result equals rgb_to_i420(frame.to_rgb(), ...) byte for byte.
Result<void> frame_to_i420(const capture::CaptureFrame& frame, std::span<std::uint8_t> out);

}  // namespace remote_desktop_core::encode
