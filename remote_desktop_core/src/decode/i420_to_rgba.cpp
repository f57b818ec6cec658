/*
 * Converts one I420 picture to packed RGBA, row by row, with the fixed-point formula from the
 * header. When the processor has AVX2, each output row is filled in blocks of 16 pixels by the
 * vector routine. The scalar routine then finishes the pixels from where the vector one stopped,
 * so both must give identical bytes. Chroma rows and columns are halved to reach the sample
 * serving each pixel. Output rows are packed at width × 4 bytes, whatever the input strides.
 */
#include "decode/i420_to_rgba.hpp"

#include "platform/avx2.hpp"

#include <algorithm>

namespace remote_desktop_core::decode {
namespace {

inline std::uint8_t limit(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Pixels [from, width) of one row.
void row_scalar(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::size_t from,
                std::size_t width, std::uint8_t* out) {
    for (std::size_t x = from; x < width; ++x) {
        // The +128 rounding is folded into c, so each channel needs one shift: Y = 235, U = V =
        // 128 gives c = 65390 and 255 in all three channels; Y = 16 gives 0.
        const int c = 298 * (y[x] - 16) + 128;
        // x / 2: each chroma sample covers two neighbouring pixels of the row.
        const int d = u[x / 2] - 128;
        const int e = v[x / 2] - 128;
        std::uint8_t* px = out + 4 * x;
        px[0] = limit((c + 409 * e) >> 8);
        px[1] = limit((c - 100 * d - 208 * e) >> 8);
        px[2] = limit((c + 516 * d) >> 8);
        px[3] = 255;
    }
}

#if defined(__x86_64__)
// An arithmetic shift, so negative sums stay negative until the packs limit them to 0, as the
// scalar path does.
__attribute__((target("avx2"), always_inline)) inline __m256i shift(__m256i sum) {
    return _mm256_srai_epi32(sum, 8);
}

// 16 pixels per step. The three differences are paired as 16-bit words so one
// multiply-add gives each exact 32-bit sum; the packs limit to 0..255.
__attribute__((target("avx2"))) std::size_t row_avx2(const std::uint8_t* y, const std::uint8_t* u,
                                                     const std::uint8_t* v, std::size_t width, std::uint8_t* out) {
    const __m256i k16 = _mm256_set1_epi16(16);
    const __m256i k128 = _mm256_set1_epi16(128);
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i round = _mm256_set1_epi32(128);
    const __m256i r_ce = platform::factor_pair(298, 409);
    const __m256i b_cd = platform::factor_pair(298, 516);
    const __m256i g_cd = platform::factor_pair(298, -100);
    const __m256i g_e1 = platform::factor_pair(-208, 128);
    const __m256i alpha = _mm256_set1_epi16(255);
    // Within each 128-bit lane: bytes 0..7 and 8..15 interleaved.
    const __m256i zip = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3,
                                         11, 4, 12, 5, 13, 6, 14, 7, 15);

    std::size_t x = 0;
    // Only whole blocks of 16: with width 1921, 1920 pixels are done here, and the returned 1920
    // leaves the last pixel to row_scalar.
    for (; x + 16 <= width; x += 16) {
        const __m128i yb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        const __m128i ub = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
        const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
        const __m256i c = _mm256_sub_epi16(_mm256_cvtepu8_epi16(yb), k16);
        // Each U and V byte is doubled so the eight samples line up with the 16 pixels; c, d and e
        // all fit in 16 bits (-128..239).
        const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(ub, ub)), k128);
        const __m256i e = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(vb, vb)), k128);

        // lo: pixels 0-3 and 8-11, hi: 4-7 and 12-15; packs restore the order.
        const __m256i ce_lo = _mm256_unpacklo_epi16(c, e);
        const __m256i ce_hi = _mm256_unpackhi_epi16(c, e);
        const __m256i cd_lo = _mm256_unpacklo_epi16(c, d);
        const __m256i cd_hi = _mm256_unpackhi_epi16(c, d);
        // Pairing e with 1 lets a second multiply-add supply green's rounding 128 instead of a
        // separate add.
        const __m256i e1_lo = _mm256_unpacklo_epi16(e, one);
        const __m256i e1_hi = _mm256_unpackhi_epi16(e, one);

        const __m256i r = _mm256_packs_epi32(shift(_mm256_add_epi32(_mm256_madd_epi16(ce_lo, r_ce), round)),
                                             shift(_mm256_add_epi32(_mm256_madd_epi16(ce_hi, r_ce), round)));
        const __m256i b = _mm256_packs_epi32(shift(_mm256_add_epi32(_mm256_madd_epi16(cd_lo, b_cd), round)),
                                             shift(_mm256_add_epi32(_mm256_madd_epi16(cd_hi, b_cd), round)));
        const __m256i g = _mm256_packs_epi32(
            shift(_mm256_add_epi32(_mm256_madd_epi16(cd_lo, g_cd), _mm256_madd_epi16(e1_lo, g_e1))),
            shift(_mm256_add_epi32(_mm256_madd_epi16(cd_hi, g_cd), _mm256_madd_epi16(e1_hi, g_e1))));

        // Per lane: eight R then eight G bytes, eight B then eight alpha bytes.
        const __m256i rg = _mm256_shuffle_epi8(_mm256_packus_epi16(r, g), zip);
        const __m256i ba = _mm256_shuffle_epi8(_mm256_packus_epi16(b, alpha), zip);
        const __m256i lo = _mm256_unpacklo_epi16(rg, ba);
        const __m256i hi = _mm256_unpackhi_epi16(rg, ba);
        // 0x20 joins the low lanes of lo and hi (pixels 0-7), and 0x31 joins the high lanes
        // (pixels 8-15), 32 bytes each.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return x;
}
#endif

}  // namespace

Result<void> i420_to_rgba(const I420Planes& in, std::span<std::uint8_t> out) {
    const std::size_t width = in.width;
    const std::size_t height = in.height;
    // A buffer too small is refused before any row is written; 1920x1080 needs 8,294,400 bytes.
    if (out.size() < width * height * 4) {
        return error::fail(AppError::Decoding("RGBA buffer too small"));
    }
    for (std::size_t row = 0; row < height; ++row) {
        const std::uint8_t* y = in.y + row * in.y_stride;
        // row / 2: one chroma row serves two picture rows.
        const std::uint8_t* u = in.u + (row / 2) * in.uv_stride;
        const std::uint8_t* v = in.v + (row / 2) * in.uv_stride;
        std::uint8_t* dst = out.data() + row * width * 4;
        std::size_t done = 0;
#if defined(__x86_64__)
        // Checked at run time, so the AVX2-targeted code only runs on processors that have it.
        if (platform::has_avx2()) {
            done = row_avx2(y, u, v, width, dst);
        }
#endif
        row_scalar(y, u, v, done, width, dst);
    }
    return {};
}

}  // namespace remote_desktop_core::decode
