/*
 * Converts RGB-family pixels to studio-range I420 one pair of rows at a time. convert walks the
 * row pairs and hands each one to the AVX2 path for whole 32-pixel steps when the pixel layout and
 * the processor allow it. rows_scalar then finishes the rest with the same integer formulas, so
 * both paths give the same bytes. rgb_to_i420 and frame_to_i420 check the geometry and buffer
 * sizes first, then choose the byte positions of red, green and blue that convert reads.
 */
#include "encode/rgb_to_i420.hpp"

#include "platform/avx2.hpp"

namespace remote_desktop_core::encode {
namespace {

// Y = 66/256 R + 129/256 G + 25/256 B + 16, truncated; never outside 16..235.
inline std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    // Worked: white (255, 255, 255) gives 220 * 255 + 4096 = 60196, shifted right by 8 to 235;
    // black gives 4096 >> 8 = 16.
    return static_cast<std::uint8_t>((66 * r + 129 * g + 25 * b + 4096) >> 8);
}

// From the sums of a 2 x 2 block: 128 + (-38 R - 74 G + 112 B) / 1024 and
// 128 + (112 R - 94 G - 18 B) / 1024, truncated. The value stays within
// 16..240, so the numerator is positive and the shift truncates.
inline std::uint8_t chroma_u(int sr, int sg, int sb) {
    // 131072 is 128 * 1024, and the division by 1024 both averages the four pixels and applies the
    // /256 coefficients. For a white block each sum is 1020 and the coefficients add to zero, so
    // both results are 128.
    return static_cast<std::uint8_t>((131072 - 38 * sr - 74 * sg + 112 * sb) >> 10);
}
inline std::uint8_t chroma_v(int sr, int sg, int sb) {
    return static_cast<std::uint8_t>((131072 + 112 * sr - 94 * sg - 18 * sb) >> 10);
}

// Two source rows and the two matching rows of the Y plane, plus the one row of the U and V planes
// that the 2 x 2 blocks of this pair fill.
struct RowPair {
    const std::uint8_t* top;
    const std::uint8_t* bottom;
    std::uint8_t* y_top;
    std::uint8_t* y_bottom;
    std::uint8_t* u;
    std::uint8_t* v;
};

// Pixels [from, width) of two rows; `from` is even.
template <std::size_t Bpp, std::size_t R, std::size_t G, std::size_t B>
void rows_scalar(const RowPair& p, std::size_t from, std::size_t width) {
    // Luma for every pixel of both rows.
    for (std::size_t x = from; x < width; ++x) {
        const std::uint8_t* a = p.top + x * Bpp;
        const std::uint8_t* b = p.bottom + x * Bpp;
        p.y_top[x] = luma(a[R], a[G], a[B]);
        p.y_bottom[x] = luma(b[R], b[G], b[B]);
    }
    // One chroma value per 2 x 2 block; since `from` is even, from / 2 is the first block not yet
    // written.
    for (std::size_t j = from / 2; j < width / 2; ++j) {
        const std::uint8_t* a = p.top + 2 * j * Bpp;
        const std::uint8_t* b = p.bottom + 2 * j * Bpp;
        const int sr = a[R] + a[Bpp + R] + b[R] + b[Bpp + R];
        const int sg = a[G] + a[Bpp + G] + b[G] + b[Bpp + G];
        const int sb = a[B] + a[Bpp + B] + b[B] + b[Bpp + B];
        p.u[j] = chroma_u(sr, sg, sb);
        p.v[j] = chroma_v(sr, sg, sb);
    }
}

#if defined(__x86_64__)
// Four registers of eight 32-bit values: 32 bytes in order.
__attribute__((target("avx2"), always_inline)) inline void pack_store32(std::uint8_t* dst, const __m256i* y) {
    // The packs work inside each 128-bit half, so the 32-bit groups come out as y0[0..3],
    // y1[0..3], y2[0..3], y3[0..3], then y0[4..7] and so on. This permutation puts them back in
    // pixel order. Luma stays within 16..235, so the saturating packs never clip.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i w01 = _mm256_packus_epi32(y[0], y[1]);
    const __m256i w23 = _mm256_packus_epi32(y[2], y[3]);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
}

// Two registers of chroma values in the order the pair sums leave them
// ([0 1 4 5 | 2 3 6 7] and [8 9 12 13 | 10 11 14 15]): 16 bytes in order.
__attribute__((target("avx2"), always_inline)) inline void pack_store16(std::uint8_t* dst, __m256i c01, __m256i c23) {
    const __m128i order = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i words = _mm256_packus_epi32(c01, c23);
    // After the two packs, the low quadword of each half holds bytes 0 1 4 5 8 9 12 13 and 2 3 6 7
    // 10 11 14 15. 0x08 moves those two quadwords into the low 128 bits, and the shuffle then
    // interleaves them in pairs.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(_mm256_castsi256_si128(bytes), order));
}

// Four-byte pixels, 32 per step; red in byte 0 when RedFirst, else in byte 2.
// Each pixel's bytes 0 and 2 and bytes 1 and 3 are split into 16-bit pairs, so
// one multiply-add per pair gives the exact integer sums. Returns the pixels done.
template <bool RedFirst>
__attribute__((target("avx2"))) std::size_t rows_avx2(const RowPair& p, std::size_t width) {
    // The mask keeps bytes 0 and 2 of each pixel as 16-bit values, and the shift by 8 below keeps
    // bytes 1 and 3. The factor pairs for bytes 1 and 3 give byte 3 a factor of 0, so the fourth
    // byte never reaches the result.
    const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
    const __m256i y02 = RedFirst ? platform::factor_pair(66, 25) : platform::factor_pair(25, 66);
    const __m256i y13 = platform::factor_pair(129, 0);
    const __m256i u02 = RedFirst ? platform::factor_pair(-38, 112) : platform::factor_pair(112, -38);
    const __m256i u13 = platform::factor_pair(-74, 0);
    const __m256i v02 = RedFirst ? platform::factor_pair(112, -18) : platform::factor_pair(-18, 112);
    const __m256i v13 = platform::factor_pair(-94, 0);
    const __m256i y_bias = _mm256_set1_epi32(4096);
    const __m256i c_bias = _mm256_set1_epi32(131072);
    std::size_t x = 0;
    // Each step loads 8 pixels per register and four registers per row, 32 pixels in all. It
    // writes 32 luma bytes to each row and 16 bytes each of U and V.
    for (; x + 32 <= width; x += 32) {
        __m256i yt[4];
        __m256i yb[4];
        __m256i s02[4];
        __m256i s13[4];
        for (int k = 0; k < 4; ++k) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.top + 4 * (x + 8 * k)));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.bottom + 4 * (x + 8 * k)));
            const __m256i a02 = _mm256_and_si256(a, low_bytes);
            const __m256i a13 = _mm256_srli_epi16(a, 8);
            const __m256i b02 = _mm256_and_si256(b, low_bytes);
            const __m256i b13 = _mm256_srli_epi16(b, 8);
            yt[k] = _mm256_srli_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(a02, y02), _mm256_madd_epi16(a13, y13)), y_bias),
                8);
            yb[k] = _mm256_srli_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(b02, y02), _mm256_madd_epi16(b13, y13)), y_bias),
                8);
            // Vertical sums of the two rows for each byte position, at most 510, so 16 bits hold
            // them.
            s02[k] = _mm256_add_epi16(a02, b02);
            s13[k] = _mm256_add_epi16(a13, b13);
        }
        pack_store32(p.y_top + x, yt);
        pack_store32(p.y_bottom + x, yb);
        // Neighbouring pixels' column sums added as 32-bit lanes: each 16-bit
        // half stays below 1021, so no carry crosses into the other half.
        __m256i u[2];
        __m256i v[2];
        for (int k = 0; k < 2; ++k) {
            // hadd works inside 128-bit halves, which leaves the blocks in the order pack_store16
            // expects.
            const __m256i c02 = _mm256_hadd_epi32(s02[2 * k], s02[2 * k + 1]);
            const __m256i c13 = _mm256_hadd_epi32(s13[2 * k], s13[2 * k + 1]);
            u[k] = _mm256_srli_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(c02, u02), _mm256_madd_epi16(c13, u13)), c_bias),
                10);
            v[k] = _mm256_srli_epi32(
                _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(c02, v02), _mm256_madd_epi16(c13, v13)), c_bias),
                10);
        }
        pack_store16(p.u + x / 2, u[0], u[1]);
        pack_store16(p.v + x / 2, v[0], v[1]);
    }
    // A multiple of 32 and therefore even, as rows_scalar needs; rows_scalar handles the pixels
    // from here on.
    return x;
}
#endif

template <std::size_t Bpp, std::size_t R, std::size_t G, std::size_t B>
void convert(const std::uint8_t* src, std::size_t stride, std::size_t width, std::size_t height, std::uint8_t* out) {
    // Worked for 1920 x 1080: Y takes 2073600 bytes and U starts there; V starts 960 * 540 =
    // 518400 bytes later, at 2592000.
    std::uint8_t* y_plane = out;
    std::uint8_t* u_plane = out + width * height;
    std::uint8_t* v_plane = u_plane + (width / 2) * (height / 2);
    for (std::size_t i = 0; i < height / 2; ++i) {
        const RowPair rows{src + 2 * i * stride,      src + (2 * i + 1) * stride,    y_plane + 2 * i * width,
                           y_plane + (2 * i + 1) * width, u_plane + i * (width / 2), v_plane + i * (width / 2)};
        std::size_t done = 0;
#if defined(__x86_64__)
        // Only four-byte pixels with green in byte 1 and red and blue in bytes 0 and 2 fit the
        // AVX2 path; R == 0 selects the red-first factors. The processor check runs once per row
        // pair.
        if constexpr (Bpp == 4 && G == 1 && R + B == 2) {
            if (platform::has_avx2()) {
                done = rows_avx2<R == 0>(rows, width);
            }
        }
#endif
        // Finishes the pixels the AVX2 path left, or the whole pair when that path did not run.
        rows_scalar<Bpp, R, G, B>(rows, done, width);
    }
}

// Zero sizes pass these checks; the out size is compared with the full I420 size.
Result<void> check_geometry(std::uint32_t width, std::uint32_t height, std::size_t out_size) {
    if (width % 2 != 0) {
        return error::fail(AppError::Encoding("width needs to be multiple of 2"));
    }
    if (height % 2 != 0) {
        return error::fail(AppError::Encoding("height needs to be a multiple of 2"));
    }
    if (out_size < i420_size(width, height)) {
        return error::fail(AppError::Encoding("I420 buffer too small"));
    }
    return {};
}

}  // namespace

// Computed in size_t so that large sizes do not wrap in 32 bits; 1920 x 1080 gives 2073600 + 2 *
// 518400 = 3110400.
std::size_t i420_size(std::uint32_t width, std::uint32_t height) {
    const std::size_t w = width;
    const std::size_t h = height;
    return w * h + 2 * (w / 2) * (h / 2);
}

Result<void> rgb_to_i420(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                         std::span<std::uint8_t> out) {
    auto ok = check_geometry(width, height, out.size());
    if (!ok) {
        return ok;
    }
    // Packed input: each row is exactly width * 3 bytes, with no padding.
    const std::size_t row = std::size_t{width} * 3;
    if (rgb.size() < row * height) {
        return error::fail(AppError::Encoding("RGB buffer too small"));
    }
    convert<3, 0, 1, 2>(rgb.data(), row, width, height, out.data());
    return {};
}

Result<void> frame_to_i420(const capture::CaptureFrame& frame, std::span<std::uint8_t> out) {
    auto ok = check_geometry(frame.width, frame.height, out.size());
    if (!ok) {
        return ok;
    }
    // Stops here for empty pictures, because the size check below subtracts 1 from the height and
    // would wrap at zero.
    if (frame.width == 0 || frame.height == 0) {
        return {};
    }
    const std::size_t bpp = frame.format == capture::PixelFormat::Rgb ? 3 : 4;
    const std::size_t stride = frame.stride;
    // The last row needs only its pixels, not a full stride. Worked: 1080 rows of 1920 four-byte
    // pixels with stride 7680 need 1079 * 7680 + 7680 = 8294400 bytes.
    const std::size_t needed = (std::size_t{frame.height} - 1) * stride + std::size_t{frame.width} * bpp;
    if (frame.data.size() < needed) {
        // Pixels past the data count as black: the packed copy spells that out.
        return rgb_to_i420(frame.to_rgb(), frame.width, frame.height, out);
    }
    const std::uint8_t* src = frame.data.data();
    if (frame.format == capture::PixelFormat::Bgra) {
        convert<4, 2, 1, 0>(src, stride, frame.width, frame.height, out.data());
    } else if (frame.format == capture::PixelFormat::Rgb) {
        convert<3, 0, 1, 2>(src, stride, frame.width, frame.height, out.data());
    } else {
        // Any format other than Bgra and Rgb is read as four-byte pixels with red in byte 0.
        convert<4, 0, 1, 2>(src, stride, frame.width, frame.height, out.data());
    }
    return {};
}

}  // namespace remote_desktop_core::encode
