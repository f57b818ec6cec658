/*
 * Builds frame replies: a 16-byte little-endian header of sequence number, width and height,
 * followed by JPEG bytes. frame_reply copies JPEG data that already exists behind a fresh header.
 * encode_frame_reply has the writer leave room for the header, then fills it in.
 */
#include "commands/frame_reply.hpp"

#include "decode/shrink.hpp"

#include <algorithm>
#include <utility>

namespace remote_desktop_app::commands {

namespace {

// Byte by byte, so the layout does not depend on the machine's byte order.
void put_le(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
    // For example, put_le(out, 0x0102, 4) writes 02 01 00 00.
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
}

// The sequence number takes bytes 0 to 7, width 8 to 11 and height 12 to 15, so reply must hold at
// least 16 bytes.
void put_header(std::vector<std::uint8_t>& reply, std::uint64_t seq, std::uint32_t width, std::uint32_t height) {
    put_le(reply.data(), seq, 8);
    put_le(reply.data() + 8, width, 4);
    put_le(reply.data() + 12, height, 4);
}

}  // namespace

// Levels 0 and 2 pick 55 and 90; 1 and every other value fall to 75.
std::uint8_t jpeg_quality(std::uint32_t level) {
    switch (level) {
        case 0:
            return 55;
        case 2:
            return 90;
        default:
            return 75;
    }
}

std::vector<std::uint8_t> frame_reply(std::uint64_t seq, std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> jpeg) {
    // A 1000-byte JPEG gives a 1016-byte reply.
    std::vector<std::uint8_t> reply(kFrameHeaderSize + jpeg.size());
    put_header(reply, seq, width, height);
    std::copy(jpeg.begin(), jpeg.end(), reply.begin() + kFrameHeaderSize);
    return reply;
}

remote_desktop_core::Result<std::vector<std::uint8_t>> encode_frame_reply(
    remote_desktop_core::decode::JpegWriter& jpeg, const remote_desktop_core::decode::DecodedFrame& picture,
    std::uint64_t seq, std::uint32_t level, std::optional<ShownSize> shown) {
    std::optional<remote_desktop_core::decode::DecodedFrame> smaller;
    if (shown) smaller = remote_desktop_core::decode::shrink_to_fit(picture, shown->width, shown->height);
    // The writer is given kFrameHeaderSize, and put_header then overwrites the first 16 bytes of
    // its buffer, so the JPEG is not copied a second time.
    auto reply = jpeg.write(smaller ? *smaller : picture, jpeg_quality(level), kFrameHeaderSize);
    if (!reply) return remote_desktop_core::error::fail(std::move(reply.error()));
    // The header takes the original picture's size, not the shrunk copy's, so pointer mapping
    // stays in the picture's own pixels.
    put_header(*reply, seq, picture.width, picture.height);
    return reply;
}

}  // namespace remote_desktop_app::commands
