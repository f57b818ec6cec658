/*
 * Tests OpenH264Decoder on streams that stream::ScreenEncoder makes from synthetic BGRA screens.
 * The checks cover picture size, timestamp and quality, decoding into a buffer handed back, colour
 * accuracy, garbage and empty packets, a viewer joining mid-stream, and frame rate and bit rate on
 * busy content. desktop and solid build the CaptureFrames, and encode_all runs them through one
 * encoder in order. decode wraps the decoder call, failing the test on an error result, and psnr
 * scores a decoded RGBA picture against its source. A log::TestSink made inside a test is queried
 * for what was logged during it.
 */
#include "decode/openh264_decoder.hpp"
#include "stream/screen_encoder.hpp"
#include "log/test_sink.hpp"
#include "support/screen_content.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace remote_desktop_core;
using capture::CaptureFrame;
using capture::PixelFormat;
using decode::DecodedFrame;
using decode::OpenH264Decoder;
using encode::EncodedFrame;
using stream::ScreenEncoder;
using log::Level;

// Base timestamp in milliseconds; desktop frames step 33 ms from it, about 30 per second.
constexpr std::uint64_t kEpochMs = 1'700'000'000'000;
// The fixed start of the warning for a packet that did not decode; the garbage test checks that
// the byte count follows it.
constexpr const char* kWarnPrefix = "Пакет не декодировался (";

// A desktop-like BGRA picture: background, a window with paragraphs of
// glyph-like marks, a coloured title bar; `n` moves a caret along the first row.
CaptureFrame desktop(std::uint32_t w, std::uint32_t h, int n) {
    CaptureFrame f;
    // The stride is packed at 4 bytes per pixel, and the timestamp advances 33 ms per n.
    f.width = w, f.height = h, f.stride = w * 4, f.format = PixelFormat::Bgra, f.timestamp = kEpochMs + 33 * n;
    f.data.resize(std::size_t{f.stride} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f.data[std::size_t{y} * f.stride + x * 4];
            std::uint8_t r = 40, g = 90, b = 140;  // desktop background
            // The window is inset 40 pixels from the left and right and 30 from the top and
            // bottom; its first 24 rows, 30 to 53, are the title bar.
            if (x >= 40 && x < w - 40 && y >= 30 && y < h - 30) {
                r = g = b = 250;
                if (y < 54) {
                    r = 50, g = 110, b = 200;  // title bar
                } else if (y >= 60 && (y - 60) % 16 < 10 && (y - 60) / 16 % 4 != 3 && x < w * 2 / 3 &&
                           (x / 7 + y / 16) % 5 != 0 && (x % 7) < 5) {
                    // Glyph rows are 10 of every 16 pixel rows from row 60, with every fourth text
                    // line blank as a paragraph gap, confined to the left two-thirds; columns come
                    // in 7-pixel cells with 5 inked, and every fifth cell, shifted per 16-row
                    // band, is left as a word gap.
                    r = g = b = 20;  // glyphs
                }
                // The caret is a single column moving 7 pixels per step of n and wrapping after 40
                // steps; it is the only pixel content that depends on n.
                if (y >= 60 && y < 70 && x == 60 + 7u * static_cast<std::uint32_t>(n % 40)) {
                    r = g = b = 0;  // caret
                }
            }
            // Stored as B, G, R, followed by a zero fourth byte.
            p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
        }
    }
    return f;
}

CaptureFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    CaptureFrame f;
    f.width = w, f.height = h, f.stride = w * 4, f.format = PixelFormat::Bgra, f.timestamp = kEpochMs;
    f.data.resize(std::size_t{f.stride} * h);
    for (std::size_t i = 0; i < f.data.size(); i += 4) {
        f.data[i] = b, f.data[i + 1] = g, f.data[i + 2] = r, f.data[i + 3] = 0;
    }
    return f;
}

// Uses one ScreenEncoder sized by the first frame at 2 Mbit/s, so later frames depend on earlier
// ones as in a real stream; the front EncodedFrame of each result is kept.
std::vector<EncodedFrame> encode_all(const std::vector<CaptureFrame>& frames) {
    auto encoder = ScreenEncoder::create(frames.front().width, frames.front().height, 2'000'000);
    EXPECT_TRUE(encoder.has_value()) << encoder.error().to_string();
    std::vector<EncodedFrame> out;
    for (const auto& f : frames) {
        auto r = encoder->encode(f);
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        out.push_back(std::move(r->front()));
    }
    return out;
}

OpenH264Decoder make_decoder() {
    auto d = OpenH264Decoder::create();
    EXPECT_TRUE(d.has_value()) << d.error().to_string();
    return std::move(*d);
}

// The result is an optional picture, empty when the packet gave none; an error result counts as a
// test failure.
std::optional<DecodedFrame> decode(OpenH264Decoder& d, const std::vector<std::uint8_t>& bytes, std::uint64_t ts) {
    auto r = d.decode(bytes, ts);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

// PSNR in dB over the three colour channels, stepping 3 bytes in the source and 4 in the decoded
// picture so alpha is skipped; an MSE of 6.5 gives 10 * log10(65025 / 6.5), about 40 dB.
double psnr(const CaptureFrame& original, const DecodedFrame& decoded) {
    const std::vector<std::uint8_t> rgb = original.to_rgb();
    double squared = 0;
    for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
        for (int c = 0; c < 3; ++c) {
            const double diff = double(rgb[i + c]) - double(decoded.rgba[j + c]);
            squared += diff * diff;
        }
    }
    // The MSE is averaged per channel sample, not per pixel.
    const double mse = squared / static_cast<double>(rgb.size());
    // Identical pictures give 99 rather than an infinite value.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(OpenH264Decoder, GivesTheEncodersPicturesBack) {
    std::vector<CaptureFrame> frames;
    for (int n = 0; n < 10; ++n) {
        frames.push_back(desktop(640, 480, n));
    }
    const std::vector<EncodedFrame> encoded = encode_all(frames);
    OpenH264Decoder d = make_decoder();
    log::TestSink sink;
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const auto picture = decode(d, encoded[n].data, encoded[n].timestamp);
        // An empty packet is a picture the encoder skipped; it is still passed to the decoder so
        // the stream is fed in order.
        if (encoded[n].data.empty()) {
            continue;  // skipped by the encoder
        }
        ASSERT_TRUE(picture.has_value()) << n;
        EXPECT_EQ(picture->width, 640U);
        EXPECT_EQ(picture->height, 480U);
        EXPECT_EQ(picture->timestamp, frames[n].timestamp);
        ASSERT_EQ(picture->rgba.size(), 640U * 480 * 4);
        EXPECT_GT(psnr(frames[n], *picture), 35.0) << n;
        // Every decoded alpha is 255, although the source's fourth byte was 0.
        for (std::size_t i = 3; i < picture->rgba.size(); i += 4) {
            ASSERT_EQ(picture->rgba[i], 255);
        }
    }
    // A valid stream, skipped pictures included, must log no warning.
    EXPECT_TRUE(sink.messages(Level::Warn).empty());
}

// A buffer handed back takes the next picture whatever it held (and whatever
// its size), and the picture is the same as in a buffer of its own.
TEST(OpenH264Decoder, APictureGoesIntoAReusedBufferUnchanged) {
    std::vector<CaptureFrame> frames;
    for (int n = 0; n < 3; ++n) frames.push_back(desktop(320, 240, n));
    const std::vector<EncodedFrame> encoded = encode_all(frames);
    OpenH264Decoder fresh = make_decoder();
    OpenH264Decoder reusing = make_decoder();
    for (std::size_t n = 0; n < encoded.size(); ++n) {
        const auto want = decode(fresh, encoded[n].data, encoded[n].timestamp);
        // Picture 1 gets a 16-byte spare, too small for 320x240x4, to show that a wrong-sized
        // buffer still works; the others get a full-size one filled with 0xAB, so any stale bytes
        // would show in the comparison.
        std::vector<std::uint8_t> spare(n == 1 ? 16 : 320 * 240 * 4, 0xAB);
        // The pointer is taken before the move, to check afterwards that the picture landed in
        // this same storage.
        const std::uint8_t* spare_pixels = spare.data();
        reusing.reuse(std::move(spare));
        const auto got = decode(reusing, encoded[n].data, encoded[n].timestamp);
        ASSERT_TRUE(want.has_value() && got.has_value()) << n;
        EXPECT_EQ(got->rgba, want->rgba) << n;
        if (n != 1) {
            // Only the full-size spares are required to hold the picture in place; the 16-byte one
            // cannot hold it without reallocating.
            EXPECT_EQ(got->rgba.data(), spare_pixels) << n;
        }
    }
}

// Studio range in and out: black and white come back as 0 and 255.
TEST(OpenH264Decoder, ColoursRoundTripThroughTheCodec) {
    struct Case {
        const char* name;
        std::uint8_t r, g, b;
        int tolerance;
    };
    // Tolerances are wider than in the pure conversion test because the codec also quantises;
    // black and white are allowed 2.
    const Case cases[] = {
        {"black", 0, 0, 0, 2},      {"white", 255, 255, 255, 2}, {"grey", 128, 128, 128, 2},
        {"red", 255, 0, 0, 4},      {"green", 0, 255, 0, 4},     {"blue", 0, 0, 255, 4},
        {"yellow", 255, 255, 0, 4}, {"cyan", 0, 255, 255, 4},    {"magenta", 255, 0, 255, 4},
    };
    for (const auto& c : cases) {
        const std::vector<EncodedFrame> encoded = encode_all({solid(64, 48, c.r, c.g, c.b)});
        OpenH264Decoder d = make_decoder();
        // Timestamp 1 is arbitrary; only the pixels are checked.
        const auto picture = decode(d, encoded[0].data, 1);
        ASSERT_TRUE(picture.has_value()) << c.name;
        const int want[3] = {c.r, c.g, c.b};
        int worst = 0;
        for (std::size_t i = 0; i < picture->rgba.size(); i += 4) {
            for (int ch = 0; ch < 3; ++ch) {
                // worst becomes the largest single-channel error over the whole picture.
                worst = std::max(worst, std::abs(picture->rgba[i + ch] - want[ch]));
            }
        }
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
}

TEST(OpenH264Decoder, GarbageGivesNoPictureAndOneWarningWithItsLength) {
    OpenH264Decoder d = make_decoder();
    log::TestSink sink;
    const std::string text = "not h264 at all";
    // Fifteen bytes of text, so the warning must report a length of 15.
    const std::vector<std::uint8_t> garbage(text.begin(), text.end());
    const auto picture = decode(d, garbage, 5);
    EXPECT_FALSE(picture.has_value());
    const std::vector<std::string> warnings = sink.messages(Level::Warn);
    ASSERT_EQ(warnings.size(), 1U);
    // rfind at position 0 is a starts-with check on the prefix, the length and the text that
    // closes it.
    EXPECT_EQ(warnings[0].rfind(std::string(kWarnPrefix) + "15 байт): ", 0), 0U) << warnings[0];
    // Exactly one record is logged in all, and it carries the decoder's module name.
    ASSERT_EQ(sink.records().size(), 1U);
    EXPECT_EQ(sink.records()[0].module, "remote_desktop_core::decode::openh264_decoder");

    // The same instance goes on decoding a proper stream.
    const std::vector<EncodedFrame> encoded = encode_all({desktop(320, 240, 0)});
    // The failure leaves the decoder usable: a real first picture decodes and carries timestamp 6.
    const auto after = decode(d, encoded[0].data, 6);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->timestamp, 6U);
}

TEST(OpenH264Decoder, EmptyMessageOfASkippedPictureIsQuiet) {
    std::vector<CaptureFrame> frames = {desktop(320, 240, 0), desktop(320, 240, 1)};
    const std::vector<EncodedFrame> encoded = encode_all(frames);
    OpenH264Decoder d = make_decoder();
    log::TestSink sink;
    ASSERT_TRUE(decode(d, encoded[0].data, 1).has_value());
    // An empty packet, as the encoder gives for a skipped picture, yields no picture and no error.
    EXPECT_FALSE(decode(d, {}, 2).has_value());
    ASSERT_TRUE(decode(d, encoded[1].data, 3).has_value());
    EXPECT_TRUE(sink.messages().empty());
}

// Joining after the first IDR: pictures fail until the next periodic IDR.
TEST(OpenH264Decoder, ViewerThatMissedTheStartRecoversAtTheNextIdr) {
    std::vector<CaptureFrame> frames;
    for (int n = 0; n < 64; ++n) {
        frames.push_back(desktop(160, 128, n));
    }
    const std::vector<EncodedFrame> encoded = encode_all(frames);
    OpenH264Decoder d = make_decoder();
    log::TestSink sink;
    int first_picture = -1;
    // Packets are fed from index 1, so the first IDR is missed; the loop stops at the first packet
    // that yields a picture.
    for (int n = 1; n < 64 && first_picture < 0; ++n) {
        if (decode(d, encoded[n].data, encoded[n].timestamp).has_value()) {
            first_picture = n;
        }
    }
    // The first picture to come out must be packet 60, a key frame; the P-frames before it must
    // have logged warnings.
    EXPECT_EQ(first_picture, 60);
    EXPECT_TRUE(encoded[60].is_keyframe);
    EXPECT_FALSE(sink.messages(Level::Warn).empty());
}

// Busy content through the real codec at the pipeline's 30 pictures/s: every
// picture reaches the viewer at about the target bit rate (1 Mbit/s here, the
// 640x480 share of 2 Mbit/s at 1080p plus some), and once the screen stops
// changing, its picture sharpens back within 2 s.
TEST(OpenH264Decoder, BusyScreenKeepsItsFrameRateAndAStillOneSharpensBack) {
    constexpr std::uint32_t kW = 640, kH = 480, kBitrate = 1'000'000;
    auto encoder = ScreenEncoder::create(kW, kH, kBitrate);
    auto decoder = OpenH264Decoder::create();
    ASSERT_TRUE(encoder && decoder);
    test::MovingRectangles screen(kW, kH, false);
    CaptureFrame shown;
    std::size_t bytes = 0;
    int decoded = 0;
    std::optional<DecodedFrame> last;
    for (int n = 0; n < 150; ++n) {  // 3 s moving, then 2 s still
        // Thirty pictures per second, truncated to whole ms: n = 31 gives kEpochMs + 1033.
        const std::uint64_t ts = kEpochMs + 1000 * static_cast<std::uint64_t>(n) / 30;
        // After picture 89 the screen is frozen, and the last picture is re-encoded with each new
        // timestamp.
        if (n < 90) shown = screen.next(ts);
        shown.timestamp = ts;
        auto out = encoder->encode(shown);
        ASSERT_TRUE(out) << out.error().to_string();
        // Only the 90 moving pictures count towards the bit rate.
        if (n < 90) bytes += out->front().data.size();
        auto picture = decoder->decode(out->front().data, ts);
        ASSERT_TRUE(picture.has_value());
        // The outer result succeeded; an empty inner optional is a packet that gave no picture.
        if (*picture) {
            decoded += n < 90 ? 1 : 0;
            last = std::move(**picture);
        }
    }
    // At most 9 of the 90 moving pictures may fail to come out.
    EXPECT_GE(decoded, 81);  // 27 a second
    // Bits over the 3 moving seconds must lie between 750000 and 1250000, within 25% of the 1
    // Mbit/s target.
    const double rate = static_cast<double>(bytes) * 8 / 3.0;
    EXPECT_GT(rate, kBitrate * 0.75);
    EXPECT_LT(rate, kBitrate * 1.25);
    ASSERT_TRUE(last.has_value());
    // Channel positions for luma_psnr: the source pixels are B, G, R and the decoded ones R, G, B.
    const int bgr[3] = {2, 1, 0}, rgb[3] = {0, 1, 2};
    // After 2 s of a still screen, the last decoded picture's luma must be at least 40 dB against
    // it.
    EXPECT_GE(test::luma_psnr(shown.data.data(), bgr, last->rgba.data(), rgb, std::size_t{kW} * kH), 40.0);
}

}  // namespace
