#include "encode/openh264_encoder.hpp"
#include "support/screen_content.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using remote_desktop_core::capture::CaptureFrame;
using remote_desktop_core::encode::EncodedFrame;
using remote_desktop_core::encode::OpenH264Encoder;
using remote_desktop_core::test::MovingRectangles;

constexpr std::uint64_t kEpochMs = 1'700'000'000'000;

OpenH264Encoder make(std::uint32_t w, std::uint32_t h) {
    auto e = OpenH264Encoder::create(w, h, 2'000'000);
    EXPECT_TRUE(e.has_value()) << e.error().to_string();
    return std::move(*e);
}

EncodedFrame code(OpenH264Encoder& e, const CaptureFrame& f, bool key, int qp = 0) {
    auto loaded = e.load(f);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    auto coded = e.encode(f.timestamp, key, qp);
    EXPECT_TRUE(coded.has_value()) << coded.error().to_string();
    return std::move(*coded);
}

// The wrapper decides nothing: after the codec's first picture, key frames
// come exactly when asked for, however long the stream, and none is skipped.
TEST(OpenH264Encoder, CodesAKeyFrameExactlyWhenAsked) {
    OpenH264Encoder e = make(160, 128);
    MovingRectangles screen(160, 128, true);
    std::vector<int> keys;
    for (int n = 0; n < 130; ++n) {
        const EncodedFrame f = code(e, screen.next(kEpochMs + 33 * n), n == 70 || n == 71);
        EXPECT_FALSE(f.data.empty()) << n;
        EXPECT_EQ(f.timestamp, kEpochMs + 33 * n);
        if (f.is_keyframe) keys.push_back(n);
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 70, 71}));
}

// Loading tells a picture equal to the one before; a refused one is not compared.
TEST(OpenH264Encoder, LoadSaysWhetherThePictureIsTheSameAsTheOneBefore) {
    OpenH264Encoder e = make(64, 48);
    MovingRectangles screen(64, 48, true);
    const CaptureFrame a = screen.next(kEpochMs), b = screen.next(kEpochMs + 33);
    const struct {
        const CaptureFrame* frame;
        bool same;
    } cases[] = {{&a, false}, {&a, true}, {&b, false}, {&b, true}, {&a, false}};
    for (const auto& c : cases) {
        auto same = e.load(*c.frame);
        ASSERT_TRUE(same.has_value());
        EXPECT_EQ(*same, c.same);
    }
    const CaptureFrame other = remote_desktop_core::test::blank_screen(32, 48, kEpochMs);
    auto refused = e.load(other);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Encoding error: Frame size 32x48 does not match encoder 64x48");
}

// A fixed quantiser holds for that picture only: the largest codes a busy
// key frame far smaller than a fine one, and the rate control takes over after.
TEST(OpenH264Encoder, AFixedQuantiserCodesThatPictureOnly) {
    OpenH264Encoder e = make(320, 240);
    MovingRectangles screen(320, 240, false);
    const CaptureFrame f = screen.next(kEpochMs);
    const EncodedFrame fine = code(e, f, true, 20);
    const EncodedFrame coarse = code(e, f, true, OpenH264Encoder::kMaxQp);
    EXPECT_TRUE(fine.is_keyframe);
    EXPECT_TRUE(coarse.is_keyframe);
    EXPECT_LT(coarse.data.size() * 2, fine.data.size());
    const EncodedFrame next = code(e, screen.next(kEpochMs + 33), false);
    EXPECT_FALSE(next.is_keyframe);
    EXPECT_FALSE(next.data.empty());
}

}  // namespace
