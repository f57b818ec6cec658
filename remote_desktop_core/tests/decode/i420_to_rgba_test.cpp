/*
 * Tests decode::i420_to_rgba, which turns three I420 planes into RGBA pixels. It is checked
 * against fixed studio-range values, against a per-pixel integer formula on random planes, against
 * a short output buffer, and through a round trip with encode::rgb_to_i420. Planes owns the byte
 * planes and hands them out through view(). random_planes fills the stride padding with noise as
 * well, so a converter that read padding would differ from reference, which reads only the picture
 * area.
 */
#include "decode/i420_to_rgba.hpp"
#include "encode/rgb_to_i420.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace remote_desktop_core;
using Bytes = std::vector<std::uint8_t>;

// view() passes the vectors' data pointers, so a Planes must stay alive and unresized while its
// view is in use.
struct Planes {
    std::uint32_t w, h;
    std::size_t y_stride, uv_stride;
    Bytes y, u, v;

    decode::I420Planes view() const { return {y.data(), u.data(), v.data(), y_stride, uv_stride, w, h}; }
};

// Planes with strides wider than the picture, the padding filled with noise.
Planes random_planes(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
    // The luma stride is w + 7 and the chroma stride is half the width rounded up plus 5, so every
    // row carries padding; for w = 15 that gives 22 and 13.
    Planes p{w, h, w + 7, (w + 1) / 2 + 5, {}, {}, {}};
    p.y.resize(p.y_stride * h);
    // Chroma has one row per two picture rows, rounded up, so a height of 5 gets 3 chroma rows.
    p.u.resize(p.uv_stride * ((h + 1) / 2));
    p.v.resize(p.u.size());
    for (Bytes* plane : {&p.y, &p.u, &p.v}) {
        for (auto& b : *plane) {
            // Only the low byte of each 32-bit draw is kept.
            b = static_cast<std::uint8_t>(rng());
        }
    }
    return p;
}

// The studio-range inverse written out per pixel.
Bytes reference(const Planes& p) {
    // Four bytes per pixel with no row padding, the layout the tested output buffer has too.
    Bytes out(std::size_t{p.w} * p.h * 4);
    auto limit = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    for (std::uint32_t y = 0; y < p.h; ++y) {
        for (std::uint32_t x = 0; x < p.w; ++x) {
            // c is luma less the black level 16, and d and e are chroma less the midpoint 128;
            // each chroma sample serves the 2x2 pixels whose coordinates halve to it.
            const int c = p.y[y * p.y_stride + x] - 16;
            const int d = p.u[(y / 2) * p.uv_stride + x / 2] - 128;
            const int e = p.v[(y / 2) * p.uv_stride + x / 2] - 128;
            std::uint8_t* o = &out[(std::size_t{y} * p.w + x) * 4];
            // Coefficients are in 1/256 units, with 128 added to round before the shift; white Y
            // 235 gives c = 219, 298 * 219 + 128 = 65390, and 65390 >> 8 = 255.
            o[0] = limit((298 * c + 409 * e + 128) >> 8);
            o[1] = limit((298 * c - 100 * d - 208 * e + 128) >> 8);
            o[2] = limit((298 * c + 516 * d + 128) >> 8);
            // Alpha is always opaque.
            o[3] = 255;
        }
    }
    return out;
}

TEST(I420ToRgba, StudioRangeValues) {
    struct Case {
        std::uint8_t y, u, v;
        std::uint8_t r, g, b;
    };
    // Worked row: Y 128, V 255 gives c = 112, e = 127, so red is (33376 + 51943 + 128) >> 8 = 333,
    // limited to 255, green is (33376 - 26416 + 128) >> 8 = 27, and blue is (33376 + 128) >> 8 =
    // 130.
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0},        // black
        {235, 128, 128, 255, 255, 255}, // white
        {126, 128, 128, 128, 128, 128}, // the encoder's grey 128
        {128, 128, 255, 255, 27, 130},  // red limited, green 27.1 truncated
        {0, 128, 128, 0, 0, 0},         // below studio black
        {255, 0, 0, 74, 255, 20},       // G limited
    };
    // Each case fills every plane with one value, so all 36 output pixels must equal the case's
    // colour.
    for (const auto& c : cases) {
        // 18 pixels wide: one vector step and a scalar tail.
        Planes p{18, 2, 18, 9, Bytes(36, c.y), Bytes(9, c.u), Bytes(9, c.v)};
        Bytes out(18 * 2 * 4);
        ASSERT_TRUE(decode::i420_to_rgba(p.view(), out));
        for (std::size_t i = 0; i < out.size(); i += 4) {
            ASSERT_EQ((Bytes{out[i], out[i + 1], out[i + 2], out[i + 3]}), (Bytes{c.r, c.g, c.b, 255}))
                << "Y " << int(c.y) << " U " << int(c.u) << " V " << int(c.v) << " pixel " << i / 4;
        }
    }
}

// Widths either side of 16 and 32, and odd widths and heights, so both the vector path and its
// tail, as well as rounded-up chroma, are compared with reference.
TEST(I420ToRgba, EqualsThePerPixelFormulaWithOddSizesAndWideStrides) {
    // A fixed seed keeps the noise, and any failure, repeatable.
    std::mt19937 rng(11);
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {15, 3}, {16, 2}, {17, 5}, {33, 4}, {64, 3}};
    for (auto [w, h] : sizes) {
        const Planes p = random_planes(w, h, rng);
        Bytes out(std::size_t{w} * h * 4);
        ASSERT_TRUE(decode::i420_to_rgba(p.view(), out));
        EXPECT_EQ(out, reference(p)) << w << "x" << h;
    }
}

TEST(I420ToRgba, RefusesAShortOutputBuffer) {
    const Planes p{4, 2, 4, 2, Bytes(8, 16), Bytes(2, 128), Bytes(2, 128)};
    // A 4x2 picture needs 4 * 2 * 4 = 32 bytes; 31 is one short.
    Bytes out(31);
    auto r = decode::i420_to_rgba(p.view(), out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Decoding error: RGBA buffer too small");
}

// The two conversions are each other's inverse up to the encoder's truncation.
TEST(I420ToRgba, ColoursSurviveTheConversionPair) {
    struct Case {
        const char* name;
        std::uint8_t r, g, b;
        int tolerance;
    };
    // Black and white must come back exactly, grey within 1, and saturated colours within 3.
    const Case cases[] = {
        {"black", 0, 0, 0, 0},       {"white", 255, 255, 255, 0}, {"grey", 128, 128, 128, 1},
        {"red", 255, 0, 0, 3},       {"green", 0, 255, 0, 3},     {"blue", 0, 0, 255, 3},
        {"yellow", 255, 255, 0, 3},  {"cyan", 0, 255, 255, 3},    {"magenta", 255, 0, 255, 3},
    };
    for (const auto& c : cases) {
        const std::uint32_t w = 32, h = 2;
        Bytes rgb(std::size_t{w} * h * 3);
        for (std::size_t i = 0; i < rgb.size(); i += 3) {
            rgb[i] = c.r, rgb[i + 1] = c.g, rgb[i + 2] = c.b;
        }
        // The encoder writes Y, then U, then V, back to back in one buffer of i420_size bytes.
        Bytes i420(encode::i420_size(w, h));
        ASSERT_TRUE(encode::rgb_to_i420(rgb, w, h, i420));
        // U starts after w * h luma bytes and V after a further w * h / 4; for 32x2 that is
        // offsets 64 and 80, with a chroma stride of 16.
        const decode::I420Planes planes{i420.data(), i420.data() + w * h, i420.data() + w * h + w * h / 4,
                                        w,           w / 2,              w,
                                        h};
        Bytes out(std::size_t{w} * h * 4);
        ASSERT_TRUE(decode::i420_to_rgba(planes, out));
        const int want[3] = {c.r, c.g, c.b};
        for (int ch = 0; ch < 3; ++ch) {
            // Only the first pixel is compared; the picture is a single colour.
            EXPECT_LE(std::abs(out[ch] - want[ch]), c.tolerance) << c.name << " channel " << ch << " is " << int(out[ch]);
        }
    }
}

}  // namespace
