/*
 * Tests CaptureFrame::to_rgb, which turns a strided Bgra, Rgba or Rgb buffer into packed
 * three-byte RGB rows. A table of worked cases pins down byte order, row padding, truncated data
 * and zero sizes. A randomized test then compares to_rgb with reference_rgb, a direct
 * pixel-by-pixel statement of the rule, over hundreds of geometries, strides and buffer lengths. A
 * separate check shows the conversion leaves the frame's data as it was.
 */
#include "capture/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using remote_desktop_core::capture::CaptureFrame;
using remote_desktop_core::capture::PixelFormat;
using Bytes = std::vector<std::uint8_t>;

// Builds a frame field by field; the data vector is moved in, so callers pass temporaries or moved
// vectors.
CaptureFrame make(Bytes data, std::uint32_t width, std::uint32_t height, std::uint32_t stride, PixelFormat format) {
    CaptureFrame f;
    f.data = std::move(data);
    f.width = width;
    f.height = height;
    f.stride = stride;
    f.format = format;
    return f;
}

// Fills bytes with 1, 2, 3 and so on, wrapping after 255, so each output byte shows which input
// offset it came from, and a real byte is never confused with the zero of a black pixel.
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    return b;
}

// The conversion pixel by pixel, exactly as it is described.
Bytes reference_rgb(const CaptureFrame& f) {
    // Source bytes per pixel: 3 for Rgb, 4 for both four-byte formats, whose fourth byte is never
    // copied.
    const std::size_t b = f.format == PixelFormat::Rgb ? 3 : 4;
    Bytes out;
    for (std::size_t y = 0; y < f.height; ++y) {
        for (std::size_t x = 0; x < f.width; ++x) {
            // Pixel start: rows are stride bytes apart and pixels b bytes apart; with stride 12
            // and b 4, pixel (x 1, y 1) starts at 16.
            const std::size_t o = y * f.stride + x * b;
            // A pixel counts only if all b bytes fit, the unused fourth included; with 15 bytes,
            // stride 8 and Bgra, pixel (1, 1) at 12 needs 16 bytes and so comes out black.
            if (o + b > f.data.size()) {
                out.insert(out.end(), {0, 0, 0});
            } else if (f.format == PixelFormat::Bgra) {
                // Bgra keeps its first three bytes in reverse order, so blue and red swap and
                // green stays in the middle.
                out.insert(out.end(), {f.data[o + 2], f.data[o + 1], f.data[o]});
            } else {
                out.insert(out.end(), {f.data[o], f.data[o + 1], f.data[o + 2]});
            }
        }
    }
    return out;
}

TEST(CaptureFrameToRgb, WorkedCases) {
    struct Case {
        const char* name;
        CaptureFrame frame;
        Bytes rgb;
    };
    // Expected bytes follow from counting: with stride 12 the second row starts at offset 12,
    // whose first pixel holds 13, 14, 15 and comes out as 15, 14, 13.
    const Case cases[] = {
        {"bgra swaps red and blue", make(counting(16), 2, 2, 8, PixelFormat::Bgra),
         {3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13}},
        {"rgba keeps the order", make(counting(16), 2, 2, 8, PixelFormat::Rgba),
         {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15}},
        {"bgra stride 12 skips the row's last four bytes", make(counting(24), 2, 2, 12, PixelFormat::Bgra),
         {3, 2, 1, 7, 6, 5, 15, 14, 13, 19, 18, 17}},
        {"rgb stride 8 skips the row's last two bytes", make(counting(16), 2, 2, 8, PixelFormat::Rgb),
         {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14}},
        {"a pixel missing only its fourth byte is black", make(counting(15), 2, 2, 8, PixelFormat::Bgra),
         {3, 2, 1, 7, 6, 5, 11, 10, 9, 0, 0, 0}},
        {"rgb data ending inside the second row", make(counting(10), 2, 2, 6, PixelFormat::Rgb),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}},
        {"empty data gives black", make({}, 2, 1, 8, PixelFormat::Rgba), {0, 0, 0, 0, 0, 0}},
        {"width 0 gives nothing", make(counting(16), 0, 2, 8, PixelFormat::Bgra), {}},
        {"height 0 gives nothing", make(counting(16), 2, 0, 8, PixelFormat::Bgra), {}},
    };
    // The case name goes into the failure message, so a failing row of the table is identified.
    for (const auto& c : cases) {
        EXPECT_EQ(c.frame.to_rgb(), c.rgb) << c.name;
    }
}

TEST(CaptureFrameToRgb, LeavesTheFrameUnchanged) {
    const CaptureFrame f = make(counting(16), 2, 2, 8, PixelFormat::Bgra);
    // The copy is taken first, so the comparison sees the bytes as they were before conversion.
    const CaptureFrame before = f;
    (void)f.to_rgb();
    EXPECT_EQ(f.data, before.data);
}

// Random geometries, strides and truncations against the pixel-by-pixel rule.
TEST(CaptureFrameToRgb, MatchesThePixelRuleForAnyGeometryAndLength) {
    // A fixed seed repeats the same 600 cases on every run, so a failure printed with its case
    // number can be reproduced.
    std::mt19937 rng(7);
    const PixelFormat formats[] = {PixelFormat::Bgra, PixelFormat::Rgba, PixelFormat::Rgb};
    for (int i = 0; i < 600; ++i) {
        const PixelFormat format = formats[i % 3];
        const std::uint32_t bpp = format == PixelFormat::Rgb ? 3 : 4;
        const std::uint32_t width = rng() % 9;
        const std::uint32_t height = rng() % 7;
        // Stride is the row's pixel bytes plus 0 to 5 bytes of padding, so padded and unpadded
        // rows both occur.
        const std::uint32_t stride = width * bpp + rng() % 6;
        const std::size_t full = std::size_t{stride} * height;
        // Lengths run from empty up to 7 bytes past a full buffer, covering truncation at any
        // byte, an exact fit and surplus; a zero-area frame gets 0 to 3 stray bytes.
        const std::size_t length = full == 0 ? rng() % 4 : rng() % (full + 8);
        Bytes data(length);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        const CaptureFrame f = make(std::move(data), width, height, stride, format);
        const Bytes rgb = f.to_rgb();
        // The output size depends only on width and height, never on the data length, because
        // missing pixels are filled with black rather than dropped.
        ASSERT_EQ(rgb.size(), std::size_t{width} * height * 3);
        ASSERT_EQ(rgb, reference_rgb(f)) << "case " << i << ": " << width << "x" << height << " stride " << stride
                                         << " length " << length << " format " << static_cast<int>(format);
    }
}

}  // namespace
