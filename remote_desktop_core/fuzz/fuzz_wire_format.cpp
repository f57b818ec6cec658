// Data-channel messages as a peer may send them: the input is a series of
// messages, each a two-byte little-endian length and its bytes, joined from
// fragments and decoded. An accepted message encoded again decodes the same.
#include "check.hpp"
#include "network/wire_format.hpp"
#include "network/wire_fragments.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace {

using namespace remote_desktop_core::network;

// Picks the encoder that matches the alternative decode produced. Whatever is not Video, Input,
// Auth or Delivered is read as AuthResult through std::get, which throws if the variant holds
// anything else.
std::vector<std::uint8_t> encode_again(const WireMessage& m) {
    if (const auto* v = std::get_if<WireMessage::Video>(&m.value)) return encode_video(v->frame);
    if (const auto* i = std::get_if<WireMessage::Input>(&m.value)) return encode_input(i->event);
    if (const auto* a = std::get_if<WireMessage::Auth>(&m.value)) return encode_auth(a->password);
    if (const auto* d = std::get_if<WireMessage::Delivered>(&m.value)) return encode_delivered(d->count);
    const auto& r = std::get<WireMessage::AuthResult>(m.value);
    return encode_auth_result(r.ok, r.message);
}

// The alternative indices are compared first, so each std::get on b below is known to find the
// same alternative as a. Video frames are compared on data, timestamp and keyframe flag only; the
// other alternatives use their own ==.
bool same(const WireMessage& a, const WireMessage& b) {
    if (a.value.index() != b.value.index()) return false;
    if (const auto* v = std::get_if<WireMessage::Video>(&a.value)) {
        const auto& w = std::get<WireMessage::Video>(b.value);
        return v->frame.data == w.frame.data && v->frame.timestamp == w.frame.timestamp &&
               v->frame.is_keyframe == w.frame.is_keyframe;
    }
    if (const auto* i = std::get_if<WireMessage::Input>(&a.value)) return *i == std::get<WireMessage::Input>(b.value);
    if (const auto* p = std::get_if<WireMessage::Auth>(&a.value)) return *p == std::get<WireMessage::Auth>(b.value);
    if (const auto* d = std::get_if<WireMessage::Delivered>(&a.value)) {
        return *d == std::get<WireMessage::Delivered>(b.value);
    }
    return std::get<WireMessage::AuthResult>(a.value) == std::get<WireMessage::AuthResult>(b.value);
}

// A message that decode refuses is simply skipped. An accepted one must encode into bytes that
// decode again to a message equal to it by same().
void check_whole(std::span<const std::uint8_t> bytes) {
    const auto decoded = decode(bytes);
    if (!decoded) return;
    const auto encoded = encode_again(*decoded);
    const auto again = decode(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*again, *decoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    FragmentJoiner joiner;
    // The loop ends when fewer than two bytes are left, so a single trailing byte is ignored.
    while (input.size() >= 2) {
        // The low byte comes first and the high byte second, and the result is clamped to what
        // remains. For example, 0x10 0x00 followed by only 5 bytes gives a length of 5, so a short
        // tail becomes a shorter last message instead of a read past the end.
        const std::size_t length = std::min<std::size_t>(input[0] | (input[1] << 8), input.size() - 2);
        const auto message = input.subspan(2, length);
        input = input.subspan(2 + length);
        // One pushed piece may yield several outcomes. Only Whole outcomes are checked.
        for (const auto& outcome : joiner.push(message)) {
            if (const auto* whole = std::get_if<FragmentJoiner::Whole>(&outcome)) check_whole(whole->bytes());
        }
    }
    // Drops any message still partly joined when the input runs out.
    joiner.reset();
    return 0;
}
