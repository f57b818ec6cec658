/*
 * Checks how a frame reply is laid out and encoded: a 16-byte little-endian header of sequence
 * number, width and height, followed by JPEG bytes. jpeg_quality maps the quality setting to a
 * JPEG quality. encode_frame_reply compresses a DecodedFrame through a JpegWriter, optionally
 * scaled down to fit a shown size, while the header keeps the picture's own size. Replies are
 * checked by decoding their JPEG with turbojpeg directly and sampling the middle of four flat
 * colour quadrants.
 */
#include "commands/frame_reply.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace remote_desktop_app::commands {
namespace {

using remote_desktop_core::decode::DecodedFrame;

TEST(FrameReply, HeaderIsLittleEndianWhateverTheValues) {
    struct Case {
        std::uint64_t seq;
        std::uint32_t width;
        std::uint32_t height;
        std::vector<std::uint8_t> header;
    };
    // Seq fills bytes 0..7, width 8..11 and height 12..15, each least significant byte first; for
    // example 640 is 0x0280, giving 0x80 0x02, and 480 is 0x01E0, giving 0xE0 0x01.
    const std::vector<Case> cases = {
        {0, 0, 0, std::vector<std::uint8_t>(16, 0)},
        {1, 640, 480, {1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0}},
        {0x0102030405060708ULL, 0x0A0B0C0D, 0x11223344,
         {8, 7, 6, 5, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0x44, 0x33, 0x22, 0x11}},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint32_t>::max(), 1920,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x07, 0, 0}},
    };
    // Any payload will do; it must appear unchanged after the header.
    const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0x42, 0xFF, 0xD9};
    for (const auto& c : cases) {
        const auto reply = frame_reply(c.seq, c.width, c.height, jpeg);
        ASSERT_EQ(reply.size(), 16 + jpeg.size());
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 16), c.header) << c.seq;
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 16, reply.end()), jpeg);
    }
    // An empty JPEG gives just the header.
    EXPECT_EQ(frame_reply(7, 2, 2, {}).size(), 16u);
}

TEST(FrameReply, QualitySettingMapsToJpegQuality) {
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> cases = {
        {0, 55}, {1, 75}, {2, 90}, {3, 75}, {std::numeric_limits<std::uint32_t>::max(), 75}};
    for (const auto& [level, quality] : cases) EXPECT_EQ(jpeg_quality(level), quality) << level;
}

DecodedFrame gradient(std::uint32_t width, std::uint32_t height) {
    DecodedFrame f;
    f.width = width;
    f.height = height;
    f.rgba.resize(std::size_t{width} * height * 4);
    // A varying byte pattern; the failure test only needs a frame whose buffer it can truncate.
    for (std::size_t i = 0; i < f.rgba.size(); ++i) f.rgba[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return f;
}

using Rgb = std::array<int, 3>;
// Indexed as quadrants() picks them: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
const std::array<Rgb, 4> kQuadrants = {Rgb{230, 20, 20}, Rgb{20, 200, 40}, Rgb{30, 40, 220}, Rgb{240, 240, 240}};

// Four flat quadrants: top left, top right, bottom left, bottom right.
DecodedFrame quadrants(std::uint32_t width, std::uint32_t height) {
    // RGBA at four bytes per pixel; the aggregate order is pixels, a zero second field, width,
    // height.
    DecodedFrame f{std::vector<std::uint8_t>(std::size_t{width} * height * 4), 0, width, height};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Columns from width/2 and rows from height/2 belong to the right and bottom
            // quadrants; for 64x48, pixel (32, 24) takes index 1 + 2 = 3.
            const Rgb& c = kQuadrants[(x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0)];
            std::uint8_t* p = &f.rgba[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(c[0]);
            p[1] = static_cast<std::uint8_t>(c[1]);
            p[2] = static_cast<std::uint8_t>(c[2]);
            p[3] = 255;
        }
    }
    return f;
}

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    // Example: bytes 0x80 0x02 read with n = 2 give 0x0280 = 640.
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
}

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const {
        // Packed RGB rows of three bytes per pixel with no padding, as tjDecompress2 writes them
        // with pitch 0.
        const std::size_t o = (std::size_t(y) * width + x) * 3;
        return {rgb[o], rgb[o + 1], rgb[o + 2]};
    }
};

// The JPEG after the header, decoded by the library on its own.
Image jpeg_of(const std::vector<std::uint8_t>& reply) {
    Image image;
    tjhandle h = tjInitDecompress();
    const unsigned char* jpeg = reply.data() + kFrameHeaderSize;
    const auto size = static_cast<unsigned long>(reply.size() - kFrameHeaderSize);
    int sub = 0, colours = 0;
    // If the header cannot be read, the image stays empty with width and height 0; a failed decode
    // also resets it to empty.
    if (tjDecompressHeader3(h, jpeg, size, &image.width, &image.height, &sub, &colours) == 0) {
        image.rgb.resize(std::size_t(image.width) * image.height * 3);
        if (tjDecompress2(h, jpeg, size, image.rgb.data(), image.width, 0, image.height, TJPF_RGB, 0) != 0) {
            image = {};
        }
    }
    tjDestroy(h);
    return image;
}

bool near(const Rgb& a, const Rgb& b) {
    for (std::size_t i = 0; i < 3; ++i) {
        // A tolerance of 12 per channel absorbs JPEG loss on flat colour.
        if (std::abs(a[i] - b[i]) > 12) return false;
    }
    return true;
}

// The middle of each quadrant shows its colour.
void expect_quadrants(const Image& image, const std::string& label) {
    const int w = image.width, h = image.height;
    // Quarter points sit well inside each quadrant, away from the borders where JPEG blurs
    // colours; for 64x48 they are (16,12), (48,12), (16,36) and (48,36).
    const std::array<std::pair<int, int>, 4> middles = {
        std::pair{w / 4, h / 4}, std::pair{3 * w / 4, h / 4}, std::pair{w / 4, 3 * h / 4}, std::pair{3 * w / 4, 3 * h / 4}};
    for (std::size_t q = 0; q < 4; ++q) {
        const Rgb got = image.at(middles[q].first, middles[q].second);
        EXPECT_TRUE(near(got, kQuadrants[q])) << label << " quadrant " << q << ": " << got[0] << "," << got[1] << ","
                                              << got[2];
    }
}

TEST(FrameReply, CarriesThePictureAsAJpegAtEachLevel) {
    remote_desktop_core::decode::JpegWriter jpeg;
    const auto picture = quadrants(64, 48);
    std::vector<std::size_t> sizes;
    for (std::uint32_t level : {0u, 1u, 2u}) {
        // Seq 9 goes in with each level; the header must carry seq 9 and the 64x48 size at every
        // level.
        auto reply = encode_frame_reply(jpeg, picture, 9, level);
        ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
        ASSERT_GT(reply->size(), kFrameHeaderSize);
        EXPECT_EQ(le(*reply, 0, 8), 9u);
        EXPECT_EQ(le(*reply, 8, 4), 64u);
        EXPECT_EQ(le(*reply, 12, 4), 48u);
        const Image image = jpeg_of(*reply);
        EXPECT_EQ(image.width, 64) << level;
        EXPECT_EQ(image.height, 48) << level;
        expect_quadrants(image, "level " + std::to_string(level));
        sizes.push_back(reply->size());
    }
    // A higher level is a finer JPEG.
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_LT(sizes[1], sizes[2]);
}

TEST(FrameReply, ScalesTheJpegToTheShownSizeAndKeepsThePicturesOwnInTheHeader) {
    remote_desktop_core::decode::JpegWriter jpeg;
    const auto picture = quadrants(640, 480);
    struct Case {
        std::optional<ShownSize> shown;
        int width, height;
    };
    // The JPEG fits inside the shown size and keeps the picture's aspect: 320x1000 is limited by
    // width, 320/640 = 0.5, giving 320x240; 1000x120 is limited by height, 120/480 = 0.25, giving
    // 160x120.
    const std::vector<Case> cases = {
        {std::nullopt, 640, 480},
        {ShownSize{320, 1000}, 320, 240},
        {ShownSize{1000, 120}, 160, 120},
        {ShownSize{640, 480}, 640, 480},
        {ShownSize{4000, 3000}, 640, 480},  // never scaled up
    };
    for (const auto& c : cases) {
        const std::string label = c.shown ? std::to_string(c.shown->width) + "x" + std::to_string(c.shown->height)
                                          : std::string("no size");
        auto reply = encode_frame_reply(jpeg, picture, 3, 1, c.shown);
        ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
        // The header keeps 640x480 whatever size the JPEG has.
        EXPECT_EQ(le(*reply, 8, 4), 640u) << label;
        EXPECT_EQ(le(*reply, 12, 4), 480u) << label;
        const Image image = jpeg_of(*reply);
        EXPECT_EQ(image.width, c.width) << label;
        EXPECT_EQ(image.height, c.height) << label;
        expect_quadrants(image, label);
    }
}

TEST(FrameReply, EncodingFailureIsTheDecodingErrorText) {
    remote_desktop_core::decode::JpegWriter jpeg;
    auto picture = gradient(64, 48);
    // Ten bytes for a 64x48 frame that needs 12288 makes the JPEG encoding fail.
    picture.rgba.resize(10);
    auto reply = encode_frame_reply(jpeg, picture, 1, 1);
    ASSERT_FALSE(reply.has_value());
    // rfind at position 0 returning 0 checks that the text starts with the prefix.
    EXPECT_EQ(reply.error().to_string().rfind("Decoding error: JPEG: ", 0), 0u) << reply.error().to_string();
}

}  // namespace
}  // namespace remote_desktop_app::commands
