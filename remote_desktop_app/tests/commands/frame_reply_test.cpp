#include "commands/frame_reply.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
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
    const std::vector<Case> cases = {
        {0, 0, 0, std::vector<std::uint8_t>(16, 0)},
        {1, 640, 480, {1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0}},
        {0x0102030405060708ULL, 0x0A0B0C0D, 0x11223344,
         {8, 7, 6, 5, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0x44, 0x33, 0x22, 0x11}},
        {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint32_t>::max(), 1920,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x07, 0, 0}},
    };
    const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0x42, 0xFF, 0xD9};
    for (const auto& c : cases) {
        const auto reply = frame_reply(c.seq, c.width, c.height, jpeg);
        ASSERT_EQ(reply.size(), 16 + jpeg.size());
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 16), c.header) << c.seq;
        EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 16, reply.end()), jpeg);
    }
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
    for (std::size_t i = 0; i < f.rgba.size(); ++i) f.rgba[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return f;
}

TEST(FrameReply, CarriesTheSameJpegAsThePictureAtEachLevel) {
    const auto picture = gradient(64, 48);
    for (std::uint32_t level : {0u, 1u, 2u}) {
        auto reply = encode_frame_reply(picture, 9, level);
        ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
        auto jpeg = picture.to_jpeg(jpeg_quality(level));
        ASSERT_TRUE(jpeg.has_value());
        EXPECT_EQ(*reply, frame_reply(9, 64, 48, *jpeg)) << level;
    }
}

TEST(FrameReply, EncodingFailureIsTheDecodingErrorText) {
    auto picture = gradient(64, 48);
    picture.rgba.resize(10);
    auto reply = encode_frame_reply(picture, 1, 1);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().to_string().rfind("Decoding error: JPEG: ", 0), 0u) << reply.error().to_string();
}

}  // namespace
}  // namespace remote_desktop_app::commands
