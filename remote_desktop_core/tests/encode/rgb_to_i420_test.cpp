/*
 * Tests encode::frame_to_i420, which converts a CaptureFrame of BGRA, RGBA or RGB rows at any
 * stride into I420 bytes, and encode::rgb_to_i420, which does the same from packed RGB.
 * frame_from_rgb builds a frame in each format from one packed RGB picture, with padded rows.
 * float_reference computes the expected bytes, so every format and the packed path are held to one
 * result. Further tests cover worked 2x2 values, frames whose data ends early, and refusal of odd
 * sizes and short buffers.
 */
#include "encode/rgb_to_i420.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using remote_desktop_core::capture::CaptureFrame;
using remote_desktop_core::capture::PixelFormat;
using namespace remote_desktop_core::encode;

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    std::uint8_t r, g, b;
};

// A frame of the given format whose packed RGB content is `rgb`, each row
// padded with `pad` bytes of noise that must be ignored.
CaptureFrame frame_from_rgb(const Bytes& rgb, std::uint32_t w, std::uint32_t h, PixelFormat format,
                            std::uint32_t pad) {
    // RGB pixels take 3 bytes, the other two formats 4.
    const std::uint32_t bpp = format == PixelFormat::Rgb ? 3 : 4;
    CaptureFrame f;
    f.width = w;
    f.height = h;
    f.format = format;
    f.stride = w * bpp + pad;
    // Padding, and any byte not written below, keeps the value 0xA5.
    f.data.assign(std::size_t{f.stride} * h, 0xA5);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* s = &rgb[(std::size_t{y} * w + x) * 3];
            std::uint8_t* d = &f.data[std::size_t{y} * f.stride + x * bpp];
            if (format == PixelFormat::Bgra) {
                // BGRA swaps red and blue; the fourth byte gets a value that must not affect the
                // result.
                d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 0x11;
            } else {
                d[0] = s[0], d[1] = s[1], d[2] = s[2];
                if (bpp == 4) {
                    d[3] = 0x22;
                }
            }
        }
    }
    return f;
}

// The conversion exactly as written: single-precision arithmetic, limited, truncated.
Bytes float_reference(const Bytes& rgb, std::uint32_t w, std::uint32_t h) {
    // The Y plane of w * h bytes is followed by U and V of (w / 2) * (h / 2) each, w * h * 3 / 2
    // in all; 2x2 gives 6 bytes.
    Bytes out(std::size_t{w} * h * 3 / 2);
    auto limit = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F)); };
    for (std::uint32_t i = 0; i < w * h; ++i) {
        const float r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        // White gives (0.2578125 + 0.50390625 + 0.09765625) * 255 = 219.14, plus 16 truncated to
        // 235.
        out[i] = limit(0.2578125F * r + 0.50390625F * g + 0.09765625F * b + 16.0F);
    }
    std::uint8_t* u = out.data() + std::size_t{w} * h;
    std::uint8_t* v = u + (w / 2) * (h / 2);
    // Each chroma sample uses the mean of a 2x2 block, summed as integers and then multiplied by
    // 0.25.
    for (std::uint32_t i = 0; i < h / 2; ++i) {
        for (std::uint32_t j = 0; j < w / 2; ++j) {
            int sum[3] = {0, 0, 0};
            for (std::uint32_t dy = 0; dy < 2; ++dy) {
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    const std::size_t p = (std::size_t{2 * i + dy} * w + 2 * j + dx) * 3;
                    for (int c = 0; c < 3; ++c) {
                        sum[c] += rgb[p + c];
                    }
                }
            }
            const float ra = static_cast<float>(sum[0]) * 0.25F;
            const float ga = static_cast<float>(sum[1]) * 0.25F;
            const float ba = static_cast<float>(sum[2]) * 0.25F;
            // One red pixel in a 2x2 block gives ra = 63.75, so U = 128 - 9.46 = 118.54, truncated
            // to 118, and V = 128 + 27.89, truncated to 155.
            u[i * (w / 2) + j] = limit(-0.1484375F * ra - 0.2890625F * ga + 0.4375F * ba + 128.0F);
            v[i * (w / 2) + j] = limit(0.4375F * ra - 0.3671875F * ga - 0.0703125F * ba + 128.0F);
        }
    }
    return out;
}

// The buffer is sized by i420_size; a failed conversion is recorded and the buffer is returned as
// it stands.
Bytes convert(const CaptureFrame& f) {
    Bytes out(i420_size(f.width, f.height));
    auto r = frame_to_i420(f, out);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return out;
}

Bytes solid(std::uint32_t w, std::uint32_t h, Rgb c) {
    Bytes rgb(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = c.r, rgb[i + 1] = c.g, rgb[i + 2] = c.b;
    }
    return rgb;
}

const PixelFormat kFormats[] = {PixelFormat::Bgra, PixelFormat::Rgba, PixelFormat::Rgb};

TEST(RgbToI420, WorkedValuesInEveryPixelFormat) {
    struct Case {
        const char* name;
        Bytes rgb;
        Bytes i420;  // 2 x 2: four Y, one U, one V
    };
    // The red pixel's luma is 0.2578125 * 255 + 16 = 81.74, truncated to 81; the other three
    // pixels are black at 16.
    Bytes red_block = solid(2, 2, {0, 0, 0});
    red_block[0] = 255;
    const Case cases[] = {
        {"black", solid(2, 2, {0, 0, 0}), {16, 16, 16, 16, 128, 128}},
        {"white", solid(2, 2, {255, 255, 255}), {235, 235, 235, 235, 128, 128}},
        {"one red pixel", red_block, {81, 16, 16, 16, 118, 155}},
    };
    for (const auto& c : cases) {
        for (PixelFormat format : kFormats) {
            SCOPED_TRACE(testing::Message() << c.name << " format " << static_cast<int>(format));
            EXPECT_EQ(convert(frame_from_rgb(c.rgb, 2, 2, format, 0)), c.i420);
        }
        Bytes out(6);
        // The packed-RGB entry point must give the same six bytes.
        ASSERT_TRUE(rgb_to_i420(c.rgb, 2, 2, out));
        EXPECT_EQ(out, c.i420) << c.name;
    }
}

// Widths around the 32-pixel vector step, so both the vector and the scalar
// parts and their seam are covered, with strides wider than the row.
TEST(RgbToI420, EqualsTheFloatFormulaOnRandomPictures) {
    std::mt19937 rng(7);
    // Widths 30, 32, 34, 64 and 98 sit either side of multiples of 32.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2, 2}, {30, 4}, {32, 2}, {34, 6}, {64, 4}, {98, 8}};
    for (auto [w, h] : sizes) {
        Bytes rgb(std::size_t{w} * h * 3);
        for (auto& b : rgb) {
            b = static_cast<std::uint8_t>(rng());
        }
        // Extremes too: every channel 0 or 255 in some pixels.
        rgb[0] = rgb[1] = rgb[2] = 255;
        rgb[3] = rgb[4] = rgb[5] = 0;
        const Bytes expected = float_reference(rgb, w, h);
        for (PixelFormat format : kFormats) {
            for (std::uint32_t pad : {0U, 12U}) {
                SCOPED_TRACE(testing::Message() << w << "x" << h << " format " << static_cast<int>(format) << " pad "
                                                << pad);
                const CaptureFrame f = frame_from_rgb(rgb, w, h, format, pad);
                EXPECT_EQ(convert(f), expected);
                Bytes via_rgb(expected.size());
                // to_rgb flattens the frame to packed RGB, which must convert to the same bytes.
                ASSERT_TRUE(rgb_to_i420(f.to_rgb(), w, h, via_rgb));
                EXPECT_EQ(via_rgb, expected);
            }
        }
    }
}

TEST(RgbToI420, PixelsPastTheDataCountAsBlack) {
    const std::uint32_t w = 64, h = 4;
    CaptureFrame f = frame_from_rgb(solid(w, h, {200, 100, 50}), w, h, PixelFormat::Bgra, 0);
    // A row holds 64 BGRA pixels; removing 161 bytes drops the last 40 whole pixels and one byte
    // of the pixel before them.
    f.data.resize(f.data.size() - 4 * 40 - 1);  // the last row loses 41 pixels
    Bytes expected(i420_size(w, h));
    // Expected bytes come from to_rgb of the same shortened frame, so both paths must treat the
    // missing pixels alike.
    ASSERT_TRUE(rgb_to_i420(f.to_rgb(), w, h, expected));
    EXPECT_EQ(convert(f), expected);
    // The last pixel is gone, and black gives luma 16.
    EXPECT_EQ(expected[std::size_t{w} * h - 1], 16);  // black luma
}

TEST(RgbToI420, RefusesOddSizesAndShortBuffers) {
    struct Case {
        std::uint32_t w, h;
        std::size_t out;
        const char* text;
    };
    const Case cases[] = {
        {3, 2, 64, "Encoding error: width needs to be multiple of 2"},
        {2, 3, 64, "Encoding error: height needs to be a multiple of 2"},
        {4, 4, 23, "Encoding error: I420 buffer too small"},
    };
    for (const auto& c : cases) {
        Bytes out(c.out);
        CaptureFrame f;
        f.width = c.w, f.height = c.h, f.stride = c.w * 4;
        f.data.assign(std::size_t{f.stride} * c.h, 0);
        auto r = frame_to_i420(f, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.text);
        // Packed RGB input of the same size must be refused with the same text.
        auto r2 = rgb_to_i420(Bytes(std::size_t{c.w} * c.h * 3), c.w, c.h, out);
        ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error().to_string(), c.text);
    }
}

}  // namespace
