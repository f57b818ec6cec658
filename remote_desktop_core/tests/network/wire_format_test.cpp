/*
 * Tests the message encoding shared by host and viewer: a leading kind byte selects how the rest
 * is read. Kind 1 is video, 2 is input as one JSON value, 3 is a password, 4 is an auth result and
 * 6 is a delivered count. Each case is decoded, printed in a readable form by describe and
 * compared as text, so one table covers both accepted and refused messages. Encoders are checked
 * byte for byte against the layout. Decoding what they wrote must give back the same values.
 */
#include "network/wire_format.hpp"

#include <gtest/gtest.h>

namespace {

using namespace remote_desktop_core;
using network::decode;
using network::WireMessage;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters as raw bytes, so non-ASCII text enters as its UTF-8 bytes.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Takes a by value so the result is a fresh copy with b appended, leaving both inputs untouched.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A readable form of a decoded message, for table comparisons.
std::string describe(const std::optional<WireMessage>& m) {
    // An empty optional means decode refused the message.
    if (!m) return "none";
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, WireMessage::Video>) {
                // std::to_string on the bool prints 1 or 0, and the payload bytes are shown as
                // characters, so "h264" reads back as it was sent.
                return "video key=" + std::to_string(v.frame.is_keyframe) + " ts=" + std::to_string(v.frame.timestamp) +
                       " bytes=" + std::string(v.frame.data.begin(), v.frame.data.end());
            } else if constexpr (std::is_same_v<T, WireMessage::Input>) {
                // The event is serialized again rather than echoed, so any accepted input shape
                // prints in one canonical object form; this is why the array case prints as
                // {"x":10,"y":20}.
                const auto json = v.event.to_bytes();
                // The stamp is printed only when one was decoded, so an empty made_at and a
                // present one print differently.
                const auto at = v.made_at ? " at=" + std::to_string(*v.made_at) : "";
                return "input " + std::string(json.begin(), json.end()) + at;
            } else if constexpr (std::is_same_v<T, WireMessage::Auth>) {
                return "auth " + v.password;
            } else if constexpr (std::is_same_v<T, WireMessage::Delivered>) {
                return "delivered " + std::to_string(v.count);
            } else {
                // Any other alternative is printed through ok and message; ok prints as 1 or 0.
                return "result ok=" + std::to_string(v.ok) + " " + v.message;
            }
        },
        m->value);
}

// The table shows the rules. The kinds 0, 5 and 9 alone are refused. A video needs the kind, a key
// byte and an 8-byte little-endian timestamp, 10 bytes in all, so 9 are refused. A key byte of 255
// reads as key=1. Input must be exactly one known event with all its fields. Auth refuses invalid
// UTF-8, while a result replaces it with U+FFFD. Delivered takes exactly 8 count bytes.
TEST(WireFormat, DecodesEachKindAndRefusesMalformedMessages) {
    // The UTF-8 bytes of U+FFFD, the replacement character a result message gets in place of an
    // invalid byte.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        Bytes message;
        std::string decoded;
    } cases[] = {
        {{}, "none"},
        {{0}, "none"},
        {{5, 1, 'x'}, "none"},
        {{9}, "none"},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "video key=0 ts=0 bytes="},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0}, "none"},
        {{1}, "none"},
        {{1, 2, 2, 1, 0, 0, 0, 0, 0, 0, 'h', '2', '6', '4'}, "video key=1 ts=258 bytes=h264"},
        {{1, 255, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "video key=1 ts=18446744073709551615 bytes="},
        {cat({2}, bytes(R"({"MouseMove":{"x":10,"y":20}})")), R"(input {"MouseMove":{"x":10,"y":20}})"},
        {cat({2}, bytes(" {\"MouseWheel\":{\"delta\":-3}}\n")), R"(input {"MouseWheel":{"delta":-3}})"},
        {cat({2}, bytes(R"({"MouseWheel":{"delta":-3}} {"MouseWheel":{"delta":1}})")), "none"},
        {cat({2}, bytes(R"({"Scroll":{"delta":1}})")), "none"},
        {cat({2}, bytes(R"({"MouseMove":{"x":1}})")), "none"},
        // The time a viewer made it: read when it is an unsigned integer, skipped otherwise.
        {cat({2}, bytes(R"({"MouseMove":{"at":1700000000123,"x":10,"y":20}})")),
         R"(input {"MouseMove":{"x":10,"y":20}} at=1700000000123)"},
        {cat({2}, bytes(R"({"MouseMove":{"x":10,"y":20,"at":"soon"}})")), R"(input {"MouseMove":{"x":10,"y":20}})"},
        {cat({2}, bytes(R"({"MouseMove":{"x":10,"y":20,"at":-5}})")), R"(input {"MouseMove":{"x":10,"y":20}})"},
        {cat({2}, bytes(R"({"MouseMove":[10,20]})")), R"(input {"MouseMove":{"x":10,"y":20}})"},
        {cat({2}, bytes("{")), "none"},
        {{2}, "none"},
        {{3}, "auth "},
        {cat({3}, bytes("секрет")), "auth секрет"},
        {{3, 'a', 0xff}, "none"},
        {{4}, "none"},
        {{4, 0}, "result ok=0 "},
        {{4, 1}, "result ok=1 "},
        {{4, 7, 'x'}, "result ok=1 x"},
        {cat({4, 0}, bytes("Неверный пароль")), "result ok=0 Неверный пароль"},
        {{4, 1, 'a', 0xff, 'b'}, "result ok=1 a" + fffd + "b"},
        {{6, 2, 1, 0, 0, 0, 0, 0, 0}, "delivered 258"},
        {{6, 2, 1, 0, 0, 0, 0, 0}, "none"},
        {{6, 2, 1, 0, 0, 0, 0, 0, 0, 0}, "none"},
    };
    // On failure the message bytes are printed, since several cases differ only by one byte.
    for (const auto& c : cases) {
        EXPECT_EQ(describe(decode(c.message)), c.decoded) << testing::PrintToString(c.message);
    }
}

// Timestamp 258 is 0x0102, so the little-endian bytes are 2, 1 followed by six zeros.
TEST(WireFormat, EncodersWriteTheExactLayout) {
    stream::VideoFrame frame;
    frame.data = {0xAA, 0xBB};
    frame.timestamp = 258;
    frame.is_keyframe = true;
    // Kind 1, key byte 1, the eight timestamp bytes, then the payload unchanged.
    EXPECT_EQ(network::encode_video(frame), (Bytes{1, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}));
    frame.is_keyframe = false;
    frame.data.clear();
    // With no payload the message is exactly the 10 header bytes, and the key byte is written as
    // 0.
    EXPECT_EQ(network::encode_video(frame), (Bytes{1, 0, 2, 1, 0, 0, 0, 0, 0, 0}));

    const input::InputEvent move{input::InputEvent::MouseMove{10, 20}};
    // Without a stamp no "at" key is written, so the bytes equal the plain event JSON.
    EXPECT_EQ(network::encode_input(move), cat({2}, bytes(R"({"MouseMove":{"x":10,"y":20}})")));
    // The stamp is placed last inside the event's inner object.
    EXPECT_EQ(network::encode_input(move, 258), cat({2}, bytes(R"({"MouseMove":{"x":10,"y":20,"at":258}})")));
    // An empty password is just the kind byte, which the decode table reads back as "auth ".
    EXPECT_EQ(network::encode_auth(""), (Bytes{3}));
    EXPECT_EQ(network::encode_auth("pw"), (Bytes{3, 'p', 'w'}));
    // The ok flag is one byte, 1 or 0, and an empty message adds nothing after it.
    EXPECT_EQ(network::encode_auth_result(true, ""), (Bytes{4, 1}));
    EXPECT_EQ(network::encode_auth_result(false, "Неверный пароль"), cat({4, 0}, bytes("Неверный пароль")));
    // The count uses the same 8-byte little-endian layout as the video timestamp: 258 gives 2, 1,
    // 0...
    EXPECT_EQ(network::encode_delivered(258), (Bytes{6, 2, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(WireFormat, DecodingWhatAnEncoderWroteGivesTheValueBack) {
    stream::VideoFrame frame;
    // A 100000-byte payload checks that decode puts no small cap on video size at this level.
    frame.data = Bytes(100000, 0x42);
    frame.timestamp = 1'700'000'000'123;
    frame.is_keyframe = true;
    const auto video = decode(network::encode_video(frame));
    ASSERT_TRUE(video);
    const auto& v = std::get<WireMessage::Video>(video->value).frame;
    EXPECT_EQ(v.data, frame.data);
    EXPECT_EQ(v.timestamp, frame.timestamp);
    EXPECT_TRUE(v.is_keyframe);

    const input::InputEvent events[] = {
        {input::InputEvent::MouseDown{input::MouseButton::Right, 3, 4}},
        {input::InputEvent::KeyDown{"a", {true, false, true, false}}},
        {input::InputEvent::ClipboardSet{"текст \"x\"\n"}},
    };
    for (const auto& e : events) {
        // Each event is checked once with no stamp and once with one, so both encoder forms
        // round-trip.
        for (const auto made_at : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1'700'000'000'123}}) {
            const auto bytes = network::encode_input(e, made_at);
            const auto m = decode(bytes);
            ASSERT_TRUE(m);
            // Equality covers both the event and made_at, so a lost or invented stamp fails here.
            EXPECT_EQ(std::get<WireMessage::Input>(m->value), (WireMessage::Input{e, made_at}));
            // A host that knows no stamp reads the same event.
            EXPECT_EQ(input::InputEvent::from_json(std::span(bytes).subspan(1)), e);
        }
    }
    // A Cyrillic password must round-trip as the same UTF-8 text.
    const auto auth = decode(network::encode_auth("пароль"));
    ASSERT_TRUE(auth);
    EXPECT_EQ(std::get<WireMessage::Auth>(auth->value).password, "пароль");
    // A non-ASCII refusal message must survive intact, unlike invalid bytes, which become U+FFFD.
    const auto result = decode(network::encode_auth_result(false, "Слишком много попыток, соединение закрыто"));
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<WireMessage::AuthResult>(result->value),
              (WireMessage::AuthResult{false, "Слишком много попыток, соединение закрыто"}));
}

}  // namespace
