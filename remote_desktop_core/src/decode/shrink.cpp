#include "decode/shrink.hpp"

#include <algorithm>
#include <vector>

namespace remote_desktop_core::decode {

std::optional<DecodedFrame> shrink_to_fit(const DecodedFrame& picture, std::uint32_t max_width,
                                          std::uint32_t max_height) {
    const std::uint64_t w = picture.width;
    const std::uint64_t h = picture.height;
    if (w == 0 || h == 0 || (w <= max_width && h <= max_height)) return std::nullopt;
    if (picture.rgba.size() < w * h * 4) return std::nullopt;
    std::uint64_t out_w = 0;
    std::uint64_t out_h = 0;
    // The side that meets its limit first sets the scale.
    if (w * max_height > h * max_width) {
        out_w = max_width;
        out_h = (h * max_width + w / 2) / w;
    } else {
        out_h = max_height;
        out_w = (w * max_height + h / 2) / h;
    }
    out_w = std::clamp<std::uint64_t>(out_w, 1, w);
    out_h = std::clamp<std::uint64_t>(out_h, 1, h);

    DecodedFrame out;
    out.timestamp = picture.timestamp;
    out.width = static_cast<std::uint32_t>(out_w);
    out.height = static_cast<std::uint32_t>(out_h);
    out.rgba.resize(out_w * out_h * 4);
    // Output column x covers source columns [left[x], left[x + 1]).
    std::vector<std::uint32_t> left(out_w + 1);
    for (std::uint64_t x = 0; x <= out_w; ++x) left[x] = static_cast<std::uint32_t>(x * w / out_w);
    // One row of channel sums over the source rows an output row covers
    // (at most the picture's height times 255 each).
    std::vector<std::uint32_t> sums(w * 4);
    const std::uint8_t* src = picture.rgba.data();
    std::uint8_t* dst = out.rgba.data();
    for (std::uint64_t y = 0; y < out_h; ++y) {
        const std::uint64_t top = y * h / out_h;
        const std::uint64_t bottom = (y + 1) * h / out_h;
        std::fill(sums.begin(), sums.end(), 0u);
        for (std::uint64_t row = top; row < bottom; ++row) {
            const std::uint8_t* line = src + row * w * 4;
            for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += line[i];
        }
        const std::uint64_t rows = bottom - top;
        for (std::uint64_t x = 0; x < out_w; ++x) {
            // 64 bits: a tiny window over a huge picture sums billions.
            const std::uint64_t count = (left[x + 1] - left[x]) * rows;
            std::uint64_t r = 0, g = 0, b = 0;
            for (std::uint64_t c = left[x]; c < left[x + 1]; ++c) {
                r += sums[c * 4];
                g += sums[c * 4 + 1];
                b += sums[c * 4 + 2];
            }
            dst[0] = static_cast<std::uint8_t>((r + count / 2) / count);
            dst[1] = static_cast<std::uint8_t>((g + count / 2) / count);
            dst[2] = static_cast<std::uint8_t>((b + count / 2) / count);
            dst[3] = 255;
            dst += 4;
        }
    }
    return out;
}

}  // namespace remote_desktop_core::decode
