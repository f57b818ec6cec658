#pragma once

#include "error/app_error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace remote_desktop_core::decode {

// One decoded I420 picture as the codec hands it out: three planes with their
// own strides; each chroma sample serves a 2 x 2 block.
struct I420Planes {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    std::size_t y_stride = 0;
    std::size_t uv_stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Studio-range BT.601 inverse, the match of the encoder's conversion, in
// 8-bit fixed point: with c = Y - 16, d = U - 128, e = V - 128,
// R = (298 c + 409 e + 128) >> 8, G = (298 c - 100 d - 208 e + 128) >> 8,
// B = (298 c + 516 d + 128) >> 8, each limited to 0..255; alpha 255.
// `out` must hold width x height x 4 bytes.
Result<void> i420_to_rgba(const I420Planes& in, std::span<std::uint8_t> out);

}  // namespace remote_desktop_core::decode
