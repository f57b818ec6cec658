/*
 * Encodes and decodes data-channel messages: each encoder writes the tag byte and then its
 * payload, and decode switches on that first byte, checking sizes and text before building a
 * WireMessage. Integers go as 8 little-endian bytes through put_u64 and get_u64, so the layout
 * does not depend on the machine's byte order. Tag 5, the fragment tag of wire_fragments.hpp, is
 * not decoded here and yields none.
 */
#include "network/wire_format.hpp"

#include "text/utf8.hpp"

#include <cstring>

namespace remote_desktop_core::network {
namespace {

constexpr std::uint8_t kVideo = 1;
constexpr std::uint8_t kInput = 2;
constexpr std::uint8_t kAuth = 3;
constexpr std::uint8_t kAuthResult = 4;
constexpr std::uint8_t kDelivered = 6;
// Tag, key-frame flag and an 8-byte timestamp come before the picture bytes.
constexpr std::size_t kVideoHeader = 10;
// Tag plus an 8-byte count.
constexpr std::size_t kDeliveredSize = 9;

void put_u64(std::uint8_t* out, std::uint64_t value) {
    // Lowest byte first: 0x0102 is written as 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// One allocation, sized for the tag plus the rest.
std::vector<std::uint8_t> tagged(std::uint8_t tag, std::span<const std::uint8_t> rest) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + rest.size());
    out.push_back(tag);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A view of the string's bytes without a copy, valid only while the text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::uint8_t> encode_video(const stream::VideoFrame& frame) {
    // Sized once, so the header is written in place and the picture is copied a single time.
    std::vector<std::uint8_t> out(kVideoHeader + frame.data.size());
    out[0] = kVideo;
    out[1] = frame.is_keyframe ? 1 : 0;
    put_u64(out.data() + 2, frame.timestamp);
    // Skipped for an empty picture, where data() may be null.
    if (!frame.data.empty()) std::memcpy(out.data() + kVideoHeader, frame.data.data(), frame.data.size());
    return out;
}

std::vector<std::uint8_t> encode_input(const input::InputEvent& event, std::optional<std::uint64_t> made_at) {
    return tagged(kInput, event.to_bytes(made_at));
}

// The password runs to the end of the message, with no length field.
std::vector<std::uint8_t> encode_auth(std::string_view password) { return tagged(kAuth, bytes_of(password)); }

std::vector<std::uint8_t> encode_auth_result(bool ok, std::string_view message) {
    std::vector<std::uint8_t> out;
    out.reserve(2 + message.size());
    out.push_back(kAuthResult);
    // A flag byte, then the message text up to the end.
    out.push_back(ok ? 1 : 0);
    const auto text = bytes_of(message);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<std::uint8_t> encode_delivered(std::uint64_t count) {
    std::vector<std::uint8_t> out(kDeliveredSize);
    out[0] = kDelivered;
    put_u64(out.data() + 1, count);
    return out;
}

std::optional<WireMessage> decode(std::span<const std::uint8_t> message) {
    if (message.empty()) return std::nullopt;
    const auto rest = message.subspan(1);
    switch (message[0]) {
        case kVideo: {
            // Exactly 10 bytes decodes to a frame with no picture data.
            if (message.size() < kVideoHeader) return std::nullopt;
            stream::VideoFrame frame;
            frame.is_keyframe = message[1] != 0;
            frame.timestamp = get_u64(message.data() + 2);
            frame.data.assign(message.begin() + kVideoHeader, message.end());
            return WireMessage{WireMessage::Video{std::move(frame)}};
        }
        case kInput: {
            auto stamped = input::InputEvent::stamped_from_json(rest);
            if (!stamped) return std::nullopt;
            return WireMessage{WireMessage::Input{std::move(stamped->event), stamped->made_at}};
        }
        case kAuth: {
            // Password bytes that are not valid UTF-8 reject the whole message.
            if (!text::is_valid_utf8(rest)) return std::nullopt;
            return WireMessage{WireMessage::Auth{std::string(rest.begin(), rest.end())}};
        }
        case kAuthResult: {
            if (message.size() < 2) return std::nullopt;
            // Only tag and flag are required; the text is passed through utf8_lossy rather than
            // checked, so it never causes a rejection.
            return WireMessage{WireMessage::AuthResult{message[1] != 0, text::utf8_lossy(message.subspan(2))}};
        }
        case kDelivered: {
            // Exactly 9 bytes; anything shorter or longer is rejected.
            if (message.size() != kDeliveredSize) return std::nullopt;
            return WireMessage{WireMessage::Delivered{get_u64(message.data() + 1)}};
        }
        default:
            return std::nullopt;
    }
}

}  // namespace remote_desktop_core::network
