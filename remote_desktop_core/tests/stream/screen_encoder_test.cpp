#include "stream/screen_encoder.hpp"
#include "support/screen_content.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using remote_desktop_core::capture::CaptureFrame;
using remote_desktop_core::encode::EncodedFrame;
using remote_desktop_core::stream::ScreenEncoder;

constexpr std::uint64_t kEpochMs = 1'700'000'000'000;

// A picture whose every pixel `paint(x, y, pixel)` sets.
template <class Paint>
CaptureFrame painted(std::uint32_t w, std::uint32_t h, std::uint64_t timestamp, Paint paint) {
    CaptureFrame f = remote_desktop_core::test::blank_screen(w, h, timestamp);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) paint(x, y, &f.data[std::size_t{y} * f.stride + x * 4]);
    }
    return f;
}

// A desktop-like picture: a plain background with one window whose "text"
// rows change a little from picture to picture.
CaptureFrame desktop(std::uint32_t w, std::uint32_t h, int n, std::uint64_t timestamp) {
    return painted(w, h, timestamp, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const bool window = x > w / 8 && x < w * 7 / 8 && y > h / 8 && y < h * 7 / 8;
        const bool glyph = window && (y / 4) % 3 == 0 && ((x / 3 + y / 12 + (x < 8u * n ? 1u : 0u)) % 4) != 0;
        const std::uint8_t v = glyph ? 30 : window ? 245 : 90;
        p[0] = window ? v : 160, p[1] = v, p[2] = window ? v : 60, p[3] = 0;
    });
}

// Busy content: every pixel changes in every picture.
CaptureFrame busy(std::uint32_t w, std::uint32_t h, int n, std::uint64_t timestamp, std::mt19937& rng) {
    return painted(w, h, timestamp, [&](std::uint32_t x, std::uint32_t y, std::uint8_t* p) {
        const int base = static_cast<int>((x + 5 * n) ^ (y + 3 * n)) & 0xFF;
        p[0] = static_cast<std::uint8_t>(base), p[1] = static_cast<std::uint8_t>(base + (rng() & 31)),
        p[2] = static_cast<std::uint8_t>(255 - base), p[3] = 0;
    });
}

ScreenEncoder make(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate = 2'000'000) {
    auto e = ScreenEncoder::create(w, h, bitrate);
    EXPECT_TRUE(e.has_value()) << e.error().to_string();
    return std::move(*e);
}

EncodedFrame encode_one(ScreenEncoder& e, const CaptureFrame& f) {
    auto r = e.encode(f);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->size(), 1U);
    return std::move(r->front());
}

// NAL unit types in an Annex B stream whose units all start with 00 00 00 01.
std::vector<int> nal_types(const std::vector<std::uint8_t>& data) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 4 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
            types.push_back(data[i + 4] & 0x1F);
        }
    }
    return types;
}

TEST(ScreenEncoder, RefusesSizesTheCodecCannotTakeAtCreation) {
    struct Case {
        std::uint32_t w, h;
        const char* text;
    };
    const Case cases[] = {
        {1023, 768, "Encoding error: Failed to create encoder: width 1023 is odd; the I420 conversion needs even sizes"},
        {1024, 767,
         "Encoding error: Failed to create encoder: height 767 is odd; the I420 conversion needs even sizes"},
        {14, 16, "Encoding error: Failed to create encoder: size 14x16 is below the codec's minimum of 16x16"},
        {16, 14, "Encoding error: Failed to create encoder: size 16x14 is below the codec's minimum of 16x16"},
        {0, 0, "Encoding error: Failed to create encoder: size 0x0 is below the codec's minimum of 16x16"},
        {8192, 8192, "Encoding error: Failed to create encoder: InitializeExt returned 1 (invalid parameters)"},
    };
    for (const auto& c : cases) {
        auto e = ScreenEncoder::create(c.w, c.h, 2'000'000);
        ASSERT_FALSE(e.has_value()) << c.w << "x" << c.h;
        EXPECT_EQ(e.error().to_string(), c.text);
    }
    auto smallest = ScreenEncoder::create(16, 16, 2'000'000);
    ASSERT_TRUE(smallest.has_value());
    EXPECT_FALSE(encode_one(*smallest, desktop(16, 16, 0, kEpochMs)).data.empty());
}

TEST(ScreenEncoder, RefusesAFrameOfAnotherSizeAndEncodesTheNextOne) {
    ScreenEncoder e = make(1920, 1080);
    auto wrong = e.encode(desktop(1280, 720, 0, kEpochMs));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(), "Encoding error: Frame size 1280x720 does not match encoder 1920x1080");
    const EncodedFrame next = encode_one(e, desktop(1920, 1080, 0, kEpochMs + 33));
    EXPECT_TRUE(next.is_keyframe);
    EXPECT_EQ(next.timestamp, kEpochMs + 33);
}

TEST(ScreenEncoder, FirstPictureIsAKeyFrameWithParameterSets) {
    ScreenEncoder e = make(320, 240);
    const EncodedFrame first = encode_one(e, desktop(320, 240, 0, kEpochMs));
    EXPECT_TRUE(first.is_keyframe);
    EXPECT_EQ(first.timestamp, kEpochMs);
    const std::vector<int> types = nal_types(first.data);
    ASSERT_GE(types.size(), 3U);
    EXPECT_EQ(types[0], 7);  // SPS
    EXPECT_EQ(types[1], 8);  // PPS
    EXPECT_EQ(types[2], 5);  // IDR slice
    const EncodedFrame second = encode_one(e, desktop(320, 240, 1, kEpochMs + 33));
    EXPECT_FALSE(second.is_keyframe);
}

TEST(ScreenEncoder, FlushReturnsNothingFreshAndAfterManyPictures) {
    ScreenEncoder e = make(64, 64);
    auto fresh = e.flush();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->empty());
    for (int n = 0; n < 20; ++n) {
        encode_one(e, desktop(64, 64, n, kEpochMs + 33 * n));
    }
    auto later = e.flush();
    ASSERT_TRUE(later.has_value());
    EXPECT_TRUE(later->empty());
}

// A viewer that lost a picture recovers at the next IDR, at most 60 pictures on.
TEST(ScreenEncoder, MakesAnIdrPictureEverySixtyPictures) {
    ScreenEncoder e = make(160, 128);
    remote_desktop_core::test::MovingRectangles screen(160, 128, true);
    std::vector<int> keys;
    for (int n = 0; n < 125; ++n) {
        const EncodedFrame f = encode_one(e, screen.next(kEpochMs + 33 * n));
        if (f.is_keyframe) {
            keys.push_back(n);
            EXPECT_EQ(nal_types(f.data).back(), 5) << n;
        }
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 60, 120}));
}

// The codec spends bitrate / frame rate on each picture; the rate it uses
// follows the capture times, so busy content meets the target at the
// pipeline's rates, not only at the codec's maximum of 60.
TEST(ScreenEncoder, BusyContentKeepsTheTargetBitRateAtThePipelinesRates) {
    constexpr std::uint32_t kBitrate = 400'000;
    constexpr int kPictures = 120;
    for (int fps : {10, 30}) {
        ScreenEncoder e = make(480, 272, kBitrate);
        remote_desktop_core::test::MovingRectangles screen(480, 272, false);
        std::size_t bytes = 0;
        int skipped = 0;
        for (int n = 0; n < kPictures; ++n) {
            const std::uint64_t ts = kEpochMs + static_cast<std::uint64_t>(1000 * n / fps);
            const EncodedFrame f = encode_one(e, screen.next(ts));
            bytes += f.data.size();
            skipped += f.data.empty() ? 1 : 0;
        }
        const double seconds = static_cast<double>(kPictures) / fps;
        const double ratio = static_cast<double>(bytes) * 8 / seconds / kBitrate;
        EXPECT_GT(ratio, 0.75) << fps << " fps, skipped " << skipped;
        EXPECT_LT(ratio, 1.25) << fps << " fps, skipped " << skipped;
        EXPECT_EQ(skipped, 0) << fps << " fps";
    }
}

// Capture held back by a slow link does not make the pictures larger: the
// time it waited for the link is left out of the rate the codec spends by,
// so the link still gets as many pictures as the screen's pace allows.
TEST(ScreenEncoder, PicturesHeldBackByTheLinkAreCodedAsAtTheScreensPace) {
    constexpr std::uint32_t kBitrate = 400'000;
    constexpr int kPictures = 90;
    const auto mean_bytes = [](std::uint64_t interval_ms, std::uint64_t held_ms) {
        ScreenEncoder e = make(480, 272, kBitrate);
        remote_desktop_core::test::MovingRectangles screen(480, 272, false);
        std::size_t bytes = 0;
        for (int n = 0; n < kPictures; ++n) {
            if (n > 0) e.held_for_link(held_ms);
            bytes += encode_one(e, screen.next(kEpochMs + interval_ms * static_cast<std::uint64_t>(n))).data.size();
        }
        return static_cast<double>(bytes) / kPictures;
    };
    const double paced = mean_bytes(33, 0);
    const double held = mean_bytes(150, 117);
    const double slow_screen = mean_bytes(150, 0);
    EXPECT_LT(held, 1.4 * paced) << paced << " B at the screen's pace";
    // A screen that itself changes that seldom gets the larger pictures.
    EXPECT_GT(slow_screen, 2.0 * paced) << paced << " B at the screen's pace";
}

// Content the largest quantiser cannot fit into the budget loses pictures
// (empty frames, never key frames), yet key frames keep coming: the one due
// after 2 s waits only until the budget has room again.
TEST(ScreenEncoder, HopelessBudgetDropsPicturesButKeepsKeyFramesComing) {
    ScreenEncoder e = make(320, 240, 20'000);
    std::mt19937 rng(5);
    int dropped = 0;
    std::vector<std::uint64_t> keys;
    for (int n = 0; n < 100; ++n) {
        const std::uint64_t ts = kEpochMs + 33 * static_cast<std::uint64_t>(n);
        const EncodedFrame f = encode_one(e, busy(320, 240, n, ts, rng));
        EXPECT_EQ(f.timestamp, ts);
        if (f.data.empty()) {
            ++dropped;
            EXPECT_FALSE(f.is_keyframe);
        }
        if (f.is_keyframe) keys.push_back(ts - kEpochMs);
    }
    EXPECT_GT(dropped, 50);
    ASSERT_GE(keys.size(), 2U);
    EXPECT_EQ(keys[0], 0U);
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i] - keys[i - 1], 3000U) << i;
}

// A full screen at 2 Mbit/s, 30 captures a second of simulated time. Noise
// cannot fit even at the largest quantiser, and key frames coded by the rate
// control alone (~860 KB at 1080p) took 3.4 s of budget each, so that only
// they got through; rectangles redrawn at random need 1.2 times the target.
TEST(ScreenEncoder, BusyFullScreenContentKeepsPicturesComingWithinTheBudget) {
    constexpr std::uint32_t kW = 1920, kH = 1080, kBitrate = 2'000'000;
    struct Case {
        const char* name;
        bool noise;
        int seconds;
        double min_pictures_per_second;
        // As the pipeline leaves it after slow encodes (1080p rectangles
        // take ~30 ms each): the codec's target only, not the link's budget.
        std::uint32_t lowered_target;
        // Key frames come at least this often: every 2 s, every 4 s while
        // the budget is short (and a little later while it is spent).
        std::uint64_t key_gap_ms;
    };
    // The first second's allowance waits in the bucket at the start: the
    // figures count from the second second on, as the measuring program does.
    const Case cases[] = {{"noise", true, 7, 5.0, 0, 4500}, {"rectangles", false, 3, 29.0, 1'062'882, 2000}};
    std::vector<CaptureFrame> noise;
    for (std::uint32_t seed = 1; seed <= 7; ++seed) {
        noise.push_back(remote_desktop_core::test::noise_screen(kW, kH, 0, seed));
    }
    for (const Case& c : cases) {
        ScreenEncoder e = make(kW, kH, kBitrate);
        ASSERT_GT(c.key_gap_ms, 0U);
        if (c.lowered_target != 0) {
            ASSERT_TRUE(e.set_bitrate(c.lowered_target).has_value());
        }
        remote_desktop_core::test::MovingRectangles rectangles(kW, kH, false);
        int pictures = 0;
        std::size_t bytes = 0, largest_key = 0;
        std::uint64_t last_key = kEpochMs, longest_key_gap = 0;
        for (int n = 0; n < 30 * (c.seconds + 1); ++n) {
            const std::uint64_t ts = kEpochMs + static_cast<std::uint64_t>(1000 * n / 30);
            CaptureFrame f = c.noise ? noise[static_cast<std::size_t>(n) % noise.size()] : rectangles.next(ts);
            f.timestamp = ts;
            const EncodedFrame out = encode_one(e, f);
            longest_key_gap = std::max(longest_key_gap, ts - last_key);
            if (out.is_keyframe) {
                last_key = ts;
                largest_key = std::max(largest_key, out.data.size());
            }
            if (n < 30) continue;
            bytes += out.data.size();
            pictures += out.data.empty() ? 0 : 1;
        }
        const double rate = static_cast<double>(bytes) * 8 / c.seconds;
        EXPECT_GE(static_cast<double>(pictures) / c.seconds, c.min_pictures_per_second) << c.name;
        EXPECT_GE(rate, kBitrate * 0.75) << c.name;
        EXPECT_LE(rate, kBitrate * 1.25) << c.name;
        EXPECT_GT(last_key, kEpochMs) << c.name;
        EXPECT_LE(longest_key_gap, c.key_gap_ms) << c.name;
        // None, the first included, larger than a second's allowance.
        EXPECT_LE(largest_key * 8, std::size_t{kBitrate} * 6 / 5) << c.name;
    }
}

// A key frame the viewer needs goes out with the next picture even while
// busy content keeps the budget exhausted, and at a bounded size.
TEST(ScreenEncoder, RequestedKeyFrameGoesOutAtOnceAndSmallWhileOverBudget) {
    constexpr std::uint32_t kW = 1920, kH = 1080, kBitrate = 2'000'000;
    ScreenEncoder e = make(kW, kH, kBitrate);
    const CaptureFrame a = remote_desktop_core::test::noise_screen(kW, kH, 0, 1);
    const CaptureFrame b = remote_desktop_core::test::noise_screen(kW, kH, 0, 2);
    int dropped = 0;
    for (int n = 0; n < 20; ++n) {
        CaptureFrame f = n % 2 == 0 ? a : b;
        f.timestamp = kEpochMs + 33 * static_cast<std::uint64_t>(n);
        dropped += encode_one(e, f).data.empty() ? 1 : 0;
    }
    ASSERT_GT(dropped, 0) << "the budget should be exhausted by now";
    e.request_keyframe();
    CaptureFrame f = a;
    f.timestamp = kEpochMs + 33 * 20;
    const EncodedFrame key = encode_one(e, f);
    EXPECT_TRUE(key.is_keyframe);
    EXPECT_EQ(nal_types(key.data), (std::vector<int>{7, 8, 5}));
    // A quarter of a second's allowance is its room; only the largest
    // quantiser comes close, at ~85 KB.
    EXPECT_LT(key.data.size(), 120'000U);
}

// Pictures 500 ms apart: sixty of them would be 30 s, yet a key frame comes
// every 2 s of capture time.
TEST(ScreenEncoder, SendsAKeyFrameAtLeastEveryTwoSecondsOfCaptureTime) {
    ScreenEncoder e = make(160, 128);
    remote_desktop_core::test::MovingRectangles screen(160, 128, true);
    std::vector<std::uint64_t> keys;
    for (int n = 0; n < 13; ++n) {
        const std::uint64_t ts = kEpochMs + 500 * static_cast<std::uint64_t>(n);
        if (encode_one(e, screen.next(ts)).is_keyframe) keys.push_back(ts - kEpochMs);
    }
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 2000, 4000, 6000}));
}

// A still screen is sharpened once by a key frame a second after its last
// change; after that it costs nothing but a key frame every 2 s, and the
// first change is sent at once.
TEST(ScreenEncoder, AStillScreenSendsNothingOnceRefreshedUntilItChanges) {
    ScreenEncoder e = make(160, 128);
    const CaptureFrame still = desktop(160, 128, 1, kEpochMs);
    std::vector<std::uint64_t> keys;
    int sent = 0;
    // 3 s of a still screen at 30 pictures/s.
    for (int n = 0; n <= 90; ++n) {
        CaptureFrame f = still;
        f.timestamp = kEpochMs + 1000 * static_cast<std::uint64_t>(n) / 30;
        const EncodedFrame out = encode_one(e, f);
        if (out.data.empty()) continue;
        ++sent;
        if (out.is_keyframe) keys.push_back(f.timestamp - kEpochMs);
    }
    // The refresh at 1 s, then the key frame due 2 s after it.
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 1000, 3000}));
    // The first second's pictures (the quality climbs), the refresh and the 3 s key frame.
    EXPECT_EQ(sent, 32);
    const CaptureFrame moved = desktop(160, 128, 5, kEpochMs + 3033);
    const EncodedFrame change = encode_one(e, moved);
    EXPECT_FALSE(change.data.empty());
}

// What the policy does not send is named, so the pipeline drops it: a still
// screen's and a spent budget's pictures are skipped, and nothing else is.
TEST(ScreenEncoder, PicturesNotSentAreMarkedSkipped) {
    struct Case {
        const char* name;
        std::uint32_t bitrate;
        bool still;
    };
    for (const Case c : {Case{"still screen", 2'000'000, true}, Case{"spent budget", 20'000, false}}) {
        ScreenEncoder e = make(320, 240, c.bitrate);
        std::mt19937 rng(5);
        const CaptureFrame still = desktop(320, 240, 1, kEpochMs);
        int skipped = 0;
        for (int n = 0; n < 60; ++n) {
            const std::uint64_t ts = kEpochMs + 33 * static_cast<std::uint64_t>(n);
            CaptureFrame f = c.still ? still : busy(320, 240, n, ts, rng);
            f.timestamp = ts;
            const EncodedFrame out = encode_one(e, f);
            EXPECT_EQ(out.skipped, out.data.empty()) << c.name << " " << n;
            skipped += out.skipped ? 1 : 0;
        }
        EXPECT_GT(skipped, 10) << c.name;
    }
}

TEST(ScreenEncoder, RequestedKeyFrameComesWithTheNextPictureOnly) {
    ScreenEncoder e = make(160, 128);
    for (int n = 0; n < 5; ++n) encode_one(e, desktop(160, 128, n, kEpochMs + 33 * n));
    e.request_keyframe();
    const EncodedFrame key = encode_one(e, desktop(160, 128, 5, kEpochMs + 33 * 5));
    EXPECT_TRUE(key.is_keyframe);
    EXPECT_EQ(nal_types(key.data), (std::vector<int>{7, 8, 5}));
    EXPECT_FALSE(encode_one(e, desktop(160, 128, 6, kEpochMs + 33 * 6)).is_keyframe);
}

// The figure given later is the one the stream follows.
TEST(ScreenEncoder, NewBitRateReachesTheCodec) {
    ScreenEncoder e = make(480, 272, 1'200'000);
    remote_desktop_core::test::MovingRectangles screen(480, 272, false);
    auto seconds_of = [&](int first) {
        std::size_t bytes = 0;
        for (int n = first; n < first + 90; ++n) {
            bytes += encode_one(e, screen.next(kEpochMs + 1000 * static_cast<std::uint64_t>(n) / 30)).data.size();
        }
        return static_cast<double>(bytes) * 8 / 3.0;
    };
    const double before = seconds_of(0);
    ASSERT_TRUE(e.set_bitrate(400'000).has_value());
    seconds_of(90);  // the rate control's buffer drains
    const double after = seconds_of(180);
    EXPECT_GT(before, 1'200'000 * 0.75);
    EXPECT_LT(after, 400'000 * 1.25) << before << " -> " << after;
    EXPECT_FALSE(e.set_bitrate(0).has_value());
}

// A busy full screen on a link that carries little: the pictures sent keep to
// the link's figure (with the overshoot the budget allows), not to the
// figure the encoder was made with, and each stays within a quarter second
// of it; a faster link gets more again.
TEST(ScreenEncoder, TheBudgetFollowsTheLink) {
    constexpr std::uint32_t kW = 1920, kH = 1080;
    ScreenEncoder e = make(kW, kH, 2'000'000);
    remote_desktop_core::test::MovingRectangles screen(kW, kH, false);
    int n = 0;
    const auto seconds_at = [&](std::uint32_t link, int seconds) {
        e.set_link_bitrate(link);
        std::size_t bytes = 0, largest = 0;
        for (const int end = n + 30 * seconds; n < end; ++n) {
            const EncodedFrame out = encode_one(e, screen.next(kEpochMs + 1000 * static_cast<std::uint64_t>(n) / 30));
            bytes += out.data.size();
            largest = std::max(largest, out.data.size());
        }
        return std::pair{static_cast<double>(bytes) * 8 / seconds, static_cast<double>(largest) * 8};
    };
    seconds_at(2'000'000, 2);
    seconds_at(400'000, 2);  // what the faster link left in the budget drains
    const auto [slow, slow_largest] = seconds_at(400'000, 4);
    const auto [fast, fast_largest] = seconds_at(2'000'000, 4);
    EXPECT_LT(slow, 1.2 * 400'000 * 1.1);
    EXPECT_LT(slow_largest, 0.25 * 1.2 * 400'000 * 1.1);
    EXPECT_GT(fast, 2.0 * slow);
}

// Reads the colour description from the sequence parameter set.
struct Colour {
    bool signal_type = false;
    int full_range = -1, primaries = -1, transfer = -1, matrix = -1;
};

Colour sps_colour(const std::vector<std::uint8_t>& stream) {
    std::vector<std::uint8_t> rbsp;
    for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
            (stream[i + 4] & 0x1F) == 7) {
            for (std::size_t j = i + 5; j < stream.size(); ++j) {
                if (j + 3 < stream.size() && stream[j] == 0 && stream[j + 1] == 0 && stream[j + 2] <= 1) break;
                if (rbsp.size() >= 2 && rbsp[rbsp.size() - 1] == 0 && rbsp[rbsp.size() - 2] == 0 && stream[j] == 3) {
                    continue;  // emulation prevention
                }
                rbsp.push_back(stream[j]);
            }
            break;
        }
    }
    std::size_t bit = 0;
    auto u = [&](int n) {
        unsigned v = 0;
        for (int k = 0; k < n; ++k, ++bit) {
            v = (v << 1) | ((bit / 8 < rbsp.size() ? rbsp[bit / 8] >> (7 - bit % 8) : 0) & 1u);
        }
        return v;
    };
    auto ue = [&] {
        int zeros = 0;
        while (u(1) == 0 && zeros < 32) ++zeros;
        return (1u << zeros) - 1 + u(zeros);
    };
    Colour c;
    const unsigned profile = u(8);
    u(16);  // constraint flags, level
    ue();   // sps id
    EXPECT_EQ(profile, 66U) << "the reader knows the baseline layout only";
    ue();  // log2_max_frame_num - 4
    const unsigned poc_type = ue();
    if (poc_type == 0) ue();
    EXPECT_NE(poc_type, 1U);
    ue();
    u(1);  // ref frames, gaps
    ue();
    ue();  // size in macroblocks
    if (u(1) == 0) u(1);  // frame_mbs_only, mbaff
    u(1);                 // direct 8x8
    if (u(1) == 1) ue(), ue(), ue(), ue();  // cropping
    if (u(1) == 0) return c;                 // no VUI
    if (u(1) == 1 && u(8) == 255) u(32);     // aspect ratio
    if (u(1) == 1) u(1);                     // overscan
    c.signal_type = u(1) == 1;
    if (!c.signal_type) return c;
    u(3);  // video format
    c.full_range = static_cast<int>(u(1));
    if (u(1) == 1) {
        c.primaries = static_cast<int>(u(8));
        c.transfer = static_cast<int>(u(8));
        c.matrix = static_cast<int>(u(8));
    }
    return c;
}

// The pixels are BT.601 studio range; the stream must say so, or a decoder
// takes 1080p pictures for BT.709.
TEST(ScreenEncoder, SequenceHeaderDescribesBt601LimitedRange) {
    for (std::uint32_t w : {320u, 1920u}) {
        const std::uint32_t h = w * 9 / 16;
        ScreenEncoder e = make(w, h);
        const Colour c = sps_colour(encode_one(e, desktop(w, h, 0, kEpochMs)).data);
        EXPECT_TRUE(c.signal_type) << w;
        EXPECT_EQ(c.full_range, 0) << w;
        EXPECT_EQ(c.primaries, 6) << w;  // SMPTE 170M, the BT.601 525-line set
        EXPECT_EQ(c.transfer, 6) << w;
        EXPECT_EQ(c.matrix, 6) << w;
    }
}

}  // namespace
