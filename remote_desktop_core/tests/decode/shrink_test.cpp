/*
 * Tests decode::shrink_to_fit, which scales a DecodedFrame down to fit within a maximum width and
 * height by averaging the block of source pixels under each output pixel. The tests check the
 * output size chosen for given limits, and that a picture already within them yields no new frame.
 * Pixel values are compared with a rounded mean worked out in the test, including sums that sit
 * just either side of a half. blank makes an all-255 frame with timestamp 4, and pixel reads one
 * RGBA value as ints.
 */
#include "decode/shrink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using remote_desktop_core::decode::DecodedFrame;
using remote_desktop_core::decode::shrink_to_fit;

DecodedFrame blank(std::uint32_t w, std::uint32_t h) {
    // Fields in order: pixels, timestamp 4, width and height; the tests check that the timestamp
    // carries through.
    return DecodedFrame{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255), 4, w, h};
}

std::array<int, 4> pixel(const DecodedFrame& f, std::uint32_t x, std::uint32_t y) {
    // Rows are packed at width * 4 bytes.
    const std::size_t o = (std::size_t{y} * f.width + x) * 4;
    return {f.rgba[o], f.rgba[o + 1], f.rgba[o + 2], f.rgba[o + 3]};
}

TEST(ShrinkToFit, KeepsTheAspectRatioWithinTheLimits) {
    struct Case {
        std::uint32_t w, h, max_w, max_h, want_w, want_h;
    };
    // Worked case: 1920x1080 into 1006x629 gives 1920 * 629 > 1080 * 1006, so the width decides,
    // and the height is (1080 * 1006 + 960) / 1920 = 566; 1080x1920 into 400x400 lets the height
    // decide, giving (1080 * 400 + 960) / 1920 = 225.
    const std::vector<Case> cases = {
        {1920, 1080, 960, 1000, 960, 540},   // the width decides
        {1920, 1080, 2000, 540, 960, 540},   // the height decides
        {1920, 1080, 1006, 629, 1006, 566},  // 565.9 rounds up
        {1600, 600, 1024, 652, 1024, 384},
        {1080, 1920, 400, 400, 225, 400},
        {1920, 1080, 0, 0, 1, 1},            // never below one pixel
        {1920, 2, 100, 100, 100, 1},
    };
    for (const auto& c : cases) {
        auto out = shrink_to_fit(blank(c.w, c.h), c.max_w, c.max_h);
        ASSERT_TRUE(out.has_value()) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
        EXPECT_EQ(out->width, c.want_w) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
        EXPECT_EQ(out->height, c.want_h) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
        EXPECT_EQ(out->rgba.size(), std::size_t{c.want_w} * c.want_h * 4);
        EXPECT_EQ(out->timestamp, 4u);
    }
}

TEST(ShrinkToFit, APictureThatFitsIsLeftAsItIs) {
    // No value means nothing was done: the picture equals the limits, lies well inside them, or is
    // empty.
    EXPECT_FALSE(shrink_to_fit(blank(640, 480), 640, 480).has_value());
    EXPECT_FALSE(shrink_to_fit(blank(640, 480), 4000, 4000).has_value());
    EXPECT_FALSE(shrink_to_fit(blank(0, 0), 10, 10).has_value());
}

TEST(ShrinkToFit, EachPixelIsTheMeanOfTheBlockItCovers) {
    // 4x2 blocks of 2x2 pixels; inside each block the pixels differ.
    DecodedFrame f = blank(8, 4);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) {
            const std::size_t o = (std::size_t{y} * 8 + x) * 4;
            const int block = static_cast<int>(x / 2 + 4 * (y / 2));
            const int inner = static_cast<int>(x % 2 + 2 * (y % 2));  // 0..3
            f.rgba[o] = static_cast<std::uint8_t>(block * 20 + inner * 4);  // mean: block * 20 + 6
            // 63.75 rounds to 64.
            f.rgba[o + 1] = static_cast<std::uint8_t>(inner == 0 ? 255 : 0);  // mean 63.75
            f.rgba[o + 2] = static_cast<std::uint8_t>(200 - block);
            f.rgba[o + 3] = 7;  // alpha is not averaged: the result is opaque
        }
    }
    // 8x4 into 4x4: the width decides, giving 4x2 output with exact 2x2 blocks.
    auto out = shrink_to_fit(f, 4, 4);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->width, 4u);
    ASSERT_EQ(out->height, 2u);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const int block = static_cast<int>(x + 4 * y);
            // The first channel's mean is (4 * 20 * block + 0 + 4 + 8 + 12) / 4 = block * 20 + 6;
            // the third channel is constant within a block, so it passes through unchanged.
            EXPECT_EQ(pixel(*out, x, y), (std::array<int, 4>{block * 20 + 6, 64, 200 - block, 255})) << x << "," << y;
        }
    }
}

// Uneven blocks (the common case: 1920 into 900 covers two or three
// columns), against a plain rounded mean worked out here.
TEST(ShrinkToFit, UnevenBlocksAreTheRoundedMeanOfWhatTheyCover) {
    struct Case {
        std::uint32_t w, h, max_w, max_h;
    };
    // Includes a shrink to 1x1 and a 3000x17 strip in which the width decides.
    const std::vector<Case> cases = {{1920, 1080, 900, 506}, {1366, 768, 1000, 700}, {641, 479, 7, 5},
                                     {1920, 1080, 1, 1},     {3000, 17, 64, 64}};
    std::mt19937 random(5);
    for (const auto& c : cases) {
        DecodedFrame f = blank(c.w, c.h);
        for (auto& byte : f.rgba) byte = static_cast<std::uint8_t>(random());
        auto out = shrink_to_fit(f, c.max_w, c.max_h);
        ASSERT_TRUE(out.has_value());
        int wrong = 0;
        for (std::uint32_t y = 0; y < out->height; ++y) {
            // Block edges are floor(i * source / out), so neighbouring blocks meet with no gap or
            // overlap and their sizes differ by at most one; 1920 into 900 gives columns of 2 or
            // 3.
            const std::uint64_t top = std::uint64_t{y} * c.h / out->height;
            const std::uint64_t bottom = std::uint64_t{y + 1} * c.h / out->height;
            for (std::uint32_t x = 0; x < out->width; ++x) {
                const std::uint64_t first = std::uint64_t{x} * c.w / out->width;
                const std::uint64_t end = std::uint64_t{x + 1} * c.w / out->width;
                const std::uint64_t count = (end - first) * (bottom - top);
                std::array<int, 4> want{0, 0, 0, 255};
                for (int ch = 0; ch < 3; ++ch) {
                    std::uint64_t sum = 0;
                    for (std::uint64_t sy = top; sy < bottom; ++sy) {
                        for (std::uint64_t sx = first; sx < end; ++sx) sum += f.rgba[(sy * c.w + sx) * 4 + ch];
                    }
                    // Round half up by adding count / 2 before dividing: a sum of 10 over 4 pixels
                    // gives (10 + 2) / 4 = 3.
                    want[ch] = static_cast<int>((sum + count / 2) / count);
                }
                // Only the first three mismatches are reported; the total is checked after the
                // loop.
                if (pixel(*out, x, y) != want && ++wrong <= 3) {
                    ADD_FAILURE() << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h << " at " << x << ","
                                  << y;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
    }
}

// Each block sums to just below or just at a half over a whole number, where
// a divide off by the least rounds the other way. The blocks straddle the
// largest count the fast path takes (64x64), cover 4-5 columns each, leave
// rows that are not whole groups of eight pixels, and count 121, where a
// float divide by 121 comes out just under 255 and 128.
TEST(ShrinkToFit, MeansEitherSideOfAHalfRoundTheRightWay) {
    struct Case {
        std::uint32_t w, h, max_w, max_h;
    };
    const std::vector<Case> cases = {{1920, 1080, 900, 506}, {39, 15, 13, 5},   {1000, 100, 220, 22},
                                     {128, 128, 2, 2},       {130, 126, 2, 2},  {130, 128, 2, 2},
                                     {121, 11, 11, 1},       {1920, 1080, 1, 1}};
    for (const auto& c : cases) {
        DecodedFrame f = blank(c.w, c.h);
        // The output size, as shrink_to_fit works it out.
        const bool by_width = std::uint64_t{c.w} * c.max_h > std::uint64_t{c.h} * c.max_w;
        const std::uint64_t out_w =
            by_width ? c.max_w : std::max<std::uint64_t>(1, (std::uint64_t{c.w} * c.max_h + c.h / 2) / c.h);
        const std::uint64_t out_h =
            by_width ? std::max<std::uint64_t>(1, (std::uint64_t{c.h} * c.max_w + c.w / 2) / c.w) : c.max_h;
        for (std::uint64_t y = 0; y < out_h; ++y) {
            const std::uint64_t top = y * c.h / out_h;
            const std::uint64_t bottom = (y + 1) * c.h / out_h;
            for (std::uint64_t x = 0; x < out_w; ++x) {
                const std::uint64_t first = x * c.w / out_w;
                const std::uint64_t end = (x + 1) * c.w / out_w;
                // n is the number of source pixels in this block.
                const std::uint64_t n = (end - first) * (bottom - top);
                std::uint64_t i = 0;
                for (std::uint64_t sy = top; sy < bottom; ++sy) {
                    for (std::uint64_t sx = first; sx < end; ++sx, ++i) {
                        std::uint8_t* p = &f.rgba[(sy * c.w + sx) * 4];
                        // For n = 4, the first channel gets one 255 and three 254, a mean of
                        // 254.25 that must give 254; the second gets two of each, exactly 254.5,
                        // which must round up to 255.
                        p[0] = static_cast<std::uint8_t>(i < n - 1 - n / 2 ? 255 : 254);  // 254.5 less 1/n
                        p[1] = static_cast<std::uint8_t>(i < n - n / 2 ? 255 : 254);      // 254.5
                        // Split like the second channel around 127.5, so rounding half up gives
                        // 128.
                        p[2] = static_cast<std::uint8_t>(i < n - n / 2 ? 128 : 127);      // 127.5
                        // Input alpha is 0, yet the output must be opaque.
                        p[3] = 0;
                    }
                }
            }
        }
        auto out = shrink_to_fit(f, c.max_w, c.max_h);
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->width, out_w) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
        ASSERT_EQ(out->height, out_h) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
        int wrong = 0;
        for (std::uint32_t y = 0; y < out->height; ++y) {
            for (std::uint32_t x = 0; x < out->width; ++x) {
                // Every output pixel must be 254, 255, 128, 255.
                if (pixel(*out, x, y) != std::array<int, 4>{254, 255, 128, 255} && ++wrong <= 3) {
                    ADD_FAILURE() << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h << " at " << x << ","
                                  << y;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
    }
}

}  // namespace
