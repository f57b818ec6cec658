#include "decode/shrink.hpp"

#include "platform/avx2.hpp"

#include <algorithm>
#include <cstring>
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

#if defined(__x86_64__)
// Blocks of at most this many pixels take the float path below, exact too.
// With n = sum + count / 2 (so n / count <= 255.5) and r = 1 / count rounded
// to float, n * r is off n / count by under 1.6e-5, its rounding and the
// bias's add by under 7.7e-6 each, so the float truncated lies 6.9e-5 to
// 1.31e-4 above n / count: above the quotient, and below the next integer
// while 1 / count > 1.31e-4 (counts up to 7600). 4096 keeps a margin, and
// n (under 2^21) converts to float exactly.
constexpr std::uint64_t kMostFloatCount = 4096;
constexpr float kBias = 1e-4f;

// Same sums as add_rows, 32 bytes down all the rows at a time: the sums
// stay in registers, which measured faster than adding a row at a time.
__attribute__((target("avx2"))) void add_rows_avx2(std::uint32_t* sums, const std::uint8_t* line,
                                                   std::uint64_t rows, std::uint64_t length) {
    std::uint64_t i = 0;
    for (; i + 32 <= length; i += 32) {
        const std::uint8_t* p = line + i;
        __m256i s0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        __m256i s1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8)));
        __m256i s2 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16)));
        __m256i s3 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 24)));
        for (std::uint64_t row = 1; row < rows; ++row) {
            p += length;
            s0 = _mm256_add_epi32(s0, _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
            s1 = _mm256_add_epi32(s1,
                                  _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8))));
            s2 = _mm256_add_epi32(s2,
                                  _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16))));
            s3 = _mm256_add_epi32(s3,
                                  _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 24))));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), s0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + 8), s1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + 16), s2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i + 24), s3);
    }
    for (; i < length; ++i) {
        std::uint32_t sum = 0;
        for (std::uint64_t row = 0; row < rows; ++row) sum += line[row * length + i];
        sums[i] = sum;
    }
}

// Per output column, padded to whole groups of eight (the padding reads
// column 0 and its results are dropped). Every column covers `cols` source
// columns from `first` plus one more at `extra` when it covers one more
// (else `extra` points at a pixel of zero sums), so the loop has no branch.
// `half` and `reciprocal` hold four lanes per column for one row count.
struct Columns {
    std::size_t cols;
    const std::size_t* first;  // indices into the sums
    const std::size_t* extra;
    const std::uint32_t* half;
    const float* reciprocal;
};

__attribute__((target("avx2"), always_inline)) inline __m256i two_columns(const std::uint32_t* sums, std::size_t lo,
                                                                          std::size_t hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + hi)), 1);
}

// The four channel means of output columns x and x + 1, one per 32-bit lane.
// A fixed column count (0: take c.cols) lets the sum unroll, about 15% faster.
template <std::size_t Cols>
__attribute__((target("avx2"), always_inline)) inline __m256i two_means(const std::uint32_t* sums, const Columns& c,
                                                                        std::size_t x) {
    const std::size_t a = c.first[x];
    const std::size_t b = c.first[x + 1];
    const std::size_t cols = Cols != 0 ? Cols : c.cols;
    __m256i sum = two_columns(sums, c.extra[x], c.extra[x + 1]);
    for (std::size_t k = 0; k < cols * 4; k += 4) sum = _mm256_add_epi32(sum, two_columns(sums, a + k, b + k));
    const __m256i n = _mm256_add_epi32(sum, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.half + x * 4)));
    const __m256 q = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(n), _mm256_loadu_ps(c.reciprocal + x * 4)),
                                   _mm256_set1_ps(kBias));
    return _mm256_cvttps_epi32(q);
}

// One output row from the row's sums, eight pixels at a time.
template <std::size_t Cols>
__attribute__((target("avx2"))) void shrink_row_avx2(const std::uint32_t* sums, const Columns c, std::size_t out_w,
                                                     std::uint8_t* dst) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    for (std::size_t x = 0; x < out_w; x += 8) {
        // Packed, the lanes hold x, x+2, x+4, x+6 | x+1, x+3, x+5, x+7.
        const __m256i low = _mm256_packs_epi32(two_means<Cols>(sums, c, x), two_means<Cols>(sums, c, x + 2));
        const __m256i high = _mm256_packs_epi32(two_means<Cols>(sums, c, x + 4), two_means<Cols>(sums, c, x + 6));
        const __m256i pixels =
            _mm256_or_si256(_mm256_permutevar8x32_epi32(_mm256_packus_epi16(low, high), order), alpha);
        if (x + 8 <= out_w) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x * 4), pixels);
        } else {
            alignas(32) std::uint8_t last[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(last), pixels);
            std::memcpy(dst + x * 4, last, (out_w - x) * 4);
        }
    }
}

void shrink_avx2(const std::uint8_t* src, std::uint64_t w, std::uint64_t h, std::uint64_t out_w,
                 std::uint64_t out_h, const std::vector<std::uint32_t>& left, std::uint8_t* dst) {
    const std::uint64_t fewer_rows = h / out_h;
    const std::uint64_t cols = w / out_w;
    const std::size_t padded = (out_w + 7) / 8 * 8;
    std::vector<std::size_t> first(padded, 0);
    std::vector<std::size_t> extra(padded, 0);
    std::vector<std::uint32_t> half[2] = {std::vector<std::uint32_t>(padded * 4, 0),
                                          std::vector<std::uint32_t>(padded * 4, 0)};
    std::vector<float> reciprocal[2] = {std::vector<float>(padded * 4, 0.0f), std::vector<float>(padded * 4, 0.0f)};
    for (std::uint64_t x = 0; x < out_w; ++x) {
        const std::uint64_t covered = left[x + 1] - left[x];
        first[x] = left[x] * std::size_t{4};
        extra[x] = covered > cols ? (left[x] + cols) * 4 : w * 4;
        for (int more = 0; more < 2; ++more) {
            const std::uint64_t count = covered * (fewer_rows + static_cast<std::uint64_t>(more));
            std::fill_n(half[more].data() + x * 4, 4, static_cast<std::uint32_t>(count / 2));
            std::fill_n(reciprocal[more].data() + x * 4, 4, 1.0f / static_cast<float>(count));
        }
    }
    // The row sums, then one pixel of zeros for `extra`.
    std::vector<std::uint32_t> sums(w * 4 + 4, 0);
    for (std::uint64_t y = 0; y < out_h; ++y) {
        const std::uint64_t top = y * h / out_h;
        const std::uint64_t bottom = (y + 1) * h / out_h;
        const int more = bottom - top > fewer_rows ? 1 : 0;
        add_rows_avx2(sums.data(), src + top * w * 4, bottom - top, w * 4);
        const Columns c{cols, first.data(), extra.data(), half[more].data(), reciprocal[more].data()};
        std::uint8_t* row = dst + y * out_w * 4;
        switch (cols) {
            case 1: shrink_row_avx2<1>(sums.data(), c, out_w, row); break;
            case 2: shrink_row_avx2<2>(sums.data(), c, out_w, row); break;
            case 3: shrink_row_avx2<3>(sums.data(), c, out_w, row); break;
            default: shrink_row_avx2<0>(sums.data(), c, out_w, row); break;
        }
    }
}
#endif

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
#if defined(__x86_64__)
    const std::uint64_t most_cols = w / out_w + (w % out_w != 0 ? 1 : 0);
    const std::uint64_t most_rows = h / out_h + (h % out_h != 0 ? 1 : 0);
    if (most_cols * most_rows <= kMostFloatCount && platform::has_avx2()) {
        shrink_avx2(picture.rgba.data(), w, h, out_w, out_h, left, out.rgba.data());
        return out;
    }
#endif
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
