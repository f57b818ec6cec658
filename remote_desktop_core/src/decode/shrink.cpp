#include "decode/shrink.hpp"

#include <algorithm>
#include <vector>

namespace remote_desktop_core::decode {

namespace {

// Rounded division of a channel sum by the number of pixels it covers (64
// bits: a tiny window over a huge picture sums billions). A sum is at most
// 255.5 times the count, so for counts below 2^20 multiplying by just over
// 2^48 / count and shifting gives the exact quotient: the error it adds,
// under 256 * count / 2^48, stays below the 1 / count a fraction needs.
class Divisor {
public:
    Divisor() = default;
    explicit Divisor(std::uint64_t count) : count_(count) {
        if (count < (std::uint64_t{1} << 20)) multiplier_ = (std::uint64_t{1} << 48) / count + 1;
    }
    std::uint8_t rounded(std::uint64_t sum) const {
        const std::uint64_t n = sum + count_ / 2;
        return static_cast<std::uint8_t>(multiplier_ != 0 ? (n * multiplier_) >> 48 : n / count_);
    }

private:
    std::uint64_t count_ = 1;
    std::uint64_t multiplier_ = 0;
};

// sums[i] = the sum of line[i] over `rows` lines of `length` bytes.
void add_rows(std::uint32_t* __restrict sums, const std::uint8_t* __restrict line, std::uint64_t rows,
              std::uint64_t length) {
    std::fill(sums, sums + length, 0u);
    for (std::uint64_t row = 0; row < rows; ++row, line += length) {
        for (std::uint64_t i = 0; i < length; ++i) sums[i] += line[i];
    }
}

}  // namespace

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
    // An output row covers one of two row counts; each column's divisor for
    // both, as a multiply (a divide per channel cost most of the time).
    const std::uint64_t fewer_rows = h / out_h;
    std::vector<Divisor> divisors[2] = {std::vector<Divisor>(out_w), std::vector<Divisor>(out_w)};
    for (std::uint64_t x = 0; x < out_w; ++x) {
        divisors[0][x] = Divisor(std::uint64_t{left[x + 1] - left[x]} * fewer_rows);
        divisors[1][x] = Divisor(std::uint64_t{left[x + 1] - left[x]} * (fewer_rows + 1));
    }
    // One row of channel sums over the source rows an output row covers
    // (at most the picture's height times 255 each).
    std::vector<std::uint32_t> sums(w * 4);
    const std::uint8_t* src = picture.rgba.data();
    std::uint8_t* dst = out.rgba.data();
    for (std::uint64_t y = 0; y < out_h; ++y) {
        const std::uint64_t top = y * h / out_h;
        const std::uint64_t bottom = (y + 1) * h / out_h;
        add_rows(sums.data(), src + top * w * 4, bottom - top, w * 4);
        const std::vector<Divisor>& divide = divisors[bottom - top > fewer_rows ? 1 : 0];
        for (std::uint64_t x = 0; x < out_w; ++x) {
            std::uint64_t r = 0, g = 0, b = 0;
            for (std::uint64_t c = left[x]; c < left[x + 1]; ++c) {
                r += sums[c * 4];
                g += sums[c * 4 + 1];
                b += sums[c * 4 + 2];
            }
            dst[0] = divide[x].rounded(r);
            dst[1] = divide[x].rounded(g);
            dst[2] = divide[x].rounded(b);
            dst[3] = 255;
            dst += 4;
        }
    }
    return out;
}

}  // namespace remote_desktop_core::decode
