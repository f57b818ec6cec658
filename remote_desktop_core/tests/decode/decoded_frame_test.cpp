/*
 * Checks DecodedFrame::to_jpeg and the reusable JpegWriter against a reference built directly with
 * TurboJPEG, which drops alpha, packs RGB and compresses with 4:2:0 subsampling. Both must give
 * exactly the reference bytes and ignore bytes beyond width×height×4. Short buffers, bad quality
 * and empty frames must be refused with a "Decoding error: JPEG: " message. The writer keeps its
 * buffer between pictures of changing size and can put a zeroed head of a given length before the
 * JPEG.
 */
#include "decode/decoder.hpp"
#include "decode/jpeg_writer.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <vector>

namespace {

using remote_desktop_core::decode::DecodedFrame;
using remote_desktop_core::decode::JpegWriter;
using Bytes = std::vector<std::uint8_t>;

DecodedFrame pattern(std::uint32_t w, std::uint32_t h) {
    // The buffer holds exactly w*h*4 RGBA bytes. Alpha bytes are 255 and the others vary with
    // position: index 1 gives 37 and index 4 gives 148, so neighbouring pixels differ.
    DecodedFrame f{Bytes(std::size_t{w} * h * 4), 9, w, h};
    for (std::size_t i = 0; i < f.rgba.size(); ++i) {
        f.rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(i * 37 + i / 97);
    }
    return f;
}

// What the JPEG step is defined as: alpha dropped, packed RGB compressed.
Bytes jpeg_of_packed_rgb(const DecodedFrame& f, int quality) {
    Bytes rgb;
    // Only whole four-byte pixels are copied, so extra bytes at the end never reach the reference.
    for (std::size_t i = 0; i + 4 <= f.rgba.size(); i += 4) {
        rgb.insert(rgb.end(), f.rgba.begin() + static_cast<long>(i), f.rgba.begin() + static_cast<long>(i) + 3);
    }
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int w = static_cast<int>(f.width);
    // The row pitch is w*3 for packed RGB, and flag 0 asks for no extra compression options.
    EXPECT_EQ(tjCompress2(h, rgb.data(), w, w * 3, static_cast<int>(f.height), TJPF_RGB, &out, &size, TJSAMP_420,
                          quality, 0),
              0);
    Bytes bytes(out, out + size);
    tjFree(out);
    tjDestroy(h);
    return bytes;
}

TEST(DecodedFrameJpeg, TwoByTwoFrameIsAThreeComponentJpegOfThatSize) {
    const DecodedFrame f = pattern(2, 2);
    auto jpeg = f.to_jpeg(75);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().to_string();
    ASSERT_GE(jpeg->size(), 4U);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    // The baseline frame header: FF C0, length, precision 8, height, width, components.
    std::size_t sof = 0;
    // The loop looks for the first SOF0 marker after the SOI at bytes 0 and 1, and i + 9 < size
    // keeps the ten bytes read below inside the buffer.
    for (std::size_t i = 2; i + 9 < jpeg->size(); ++i) {
        if ((*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    }
    ASSERT_NE(sof, 0U);
    // The slice skips the two marker bytes and the two length bytes. What remains is precision 8,
    // height 0x0002 and width 0x0002 in big-endian order, then 3 components.
    const Bytes header(jpeg->begin() + static_cast<long>(sof) + 4, jpeg->begin() + static_cast<long>(sof) + 10);
    EXPECT_EQ(header, (Bytes{8, 0, 2, 0, 2, 3}));
}

TEST(DecodedFrameJpeg, SameBytesAsCompressingThePackedRgb) {
    const DecodedFrame f = pattern(70, 38);
    for (int quality : {55, 75, 90}) {
        auto jpeg = f.to_jpeg(static_cast<std::uint8_t>(quality));
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error().to_string();
        EXPECT_EQ(*jpeg, jpeg_of_packed_rgb(f, quality)) << "quality " << quality;
    }
}

TEST(DecodedFrameJpeg, IgnoresBytesAfterTheLastPixel) {
    DecodedFrame f = pattern(16, 8);
    const Bytes plain = *f.to_jpeg(75);
    // Six bytes past the 16×8×4 = 512 pixel bytes leave the output unchanged.
    f.rgba.insert(f.rgba.end(), {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(*f.to_jpeg(75), plain);
}

TEST(DecodedFrameJpeg, Refusals) {
    DecodedFrame short_frame = pattern(4, 4);
    // 63 bytes is one short of the 64 that a 4×4 frame needs, and the message spells out both
    // numbers.
    short_frame.rgba.resize(63);
    auto r = short_frame.to_jpeg(75);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Decoding error: JPEG: 63 RGBA bytes are fewer than 4x4x4 = 64");

    // Quality 101 is refused; only the message prefix and a non-empty detail are fixed.
    auto q = pattern(4, 4).to_jpeg(101);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().to_string().rfind("Decoding error: JPEG: ", 0), 0U);
    EXPECT_GT(q.error().to_string().size(), std::string("Decoding error: JPEG: ").size());

    // A default-constructed DecodedFrame is refused with the same prefix instead of yielding an
    // image.
    auto empty = DecodedFrame{}.to_jpeg(75);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().to_string().rfind("Decoding error: JPEG: ", 0), 0U);
}

// One writer for pictures that grow and shrink: its buffer is kept and grown
// between them, yet each gets exactly its own JPEG, behind the head it leaves.
TEST(JpegWriter, KeptBufferGivesEachPictureExactlyItsOwnJpegBehindTheHead) {
    JpegWriter writer;
    const struct {
        std::uint32_t w, h;
        std::size_t head;
        int quality;
    } cases[] = {{2, 2, 16, 75}, {640, 480, 16, 90}, {16, 8, 0, 55}, {1280, 720, 16, 90}, {70, 38, 3, 75}};
    for (const auto& c : cases) {
        const DecodedFrame f = pattern(c.w, c.h);
        auto bytes = writer.write(f, static_cast<std::uint8_t>(c.quality), c.head);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
        ASSERT_GE(bytes->size(), c.head);
        // The head is all zeros, and the reference JPEG follows it directly.
        EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + static_cast<long>(c.head)), Bytes(c.head, 0)) << c.w;
        EXPECT_EQ(Bytes(bytes->begin() + static_cast<long>(c.head), bytes->end()), jpeg_of_packed_rgb(f, c.quality))
            << c.w << "x" << c.h;
    }
    // A refused picture leaves the writer usable.
    DecodedFrame short_frame = pattern(4, 4);
    short_frame.rgba.resize(63);
    // The refused picture comes just before a normal one, which must then succeed.
    EXPECT_FALSE(writer.write(short_frame, 75).has_value());
    const DecodedFrame f = pattern(32, 32);
    // Called without a head length, write returns only the JPEG, with no prefix.
    EXPECT_EQ(*writer.write(f, 75), jpeg_of_packed_rgb(f, 75));
}

}  // namespace
