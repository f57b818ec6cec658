/*
 * Checks that Arguments reads one named key of a parsed JSON object as a u32, a u64, a string or
 * an input event. Each case compares the outcome, rendered as one line of text, against a table.
 * Every failure text starts with the key and the command name, for example "invalid args `fps` for
 * command `set_fps`: ", followed by the reader's own message and its position. Keys must match in
 * case, other keys are ignored, and a repeated key is refused.
 */
#include "commands/arguments.hpp"

#include "json/strict_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace remote_desktop_app::commands {
namespace {

namespace core = remote_desktop_core;

// Every test body has to parse; if one does not, the failure is reported with that body's text.
core::json::Node parse(std::string_view text) {
    auto node = core::json::parse(text);
    EXPECT_TRUE(node.has_value()) << text;
    return std::move(*node);
}

// A value or the failure text, for comparison in one table.
template <class T>
std::string shown(const std::expected<T, std::string>& r) {
    // A failure is shown as "error: " plus its text and a value as "ok: " plus the value, so one
    // string column can hold both. Strings appear as they are and numbers go through
    // std::to_string, so u32 30 gives "ok: 30".
    if (!r) return "error: " + r.error();
    if constexpr (std::is_same_v<T, std::string>) return "ok: " + *r;
    else return "ok: " + std::to_string(*r);
}

struct Case {
    const char* body;
    std::string expected;
};

// The range is exactly 0 through 4294967295: one past the top and -5 are refused as out-of-range
// integers. A number written with a fraction or an exponent is refused by type even when it is
// whole, so 1e3 is reported as `1000.0`. Strings and null are also refused by type.
TEST(ArgumentsTest, ReadsU32WithinRangeOnly) {
    const Case cases[] = {
        {R"({"fps":0})", "ok: 0"},
        {R"({"fps":4294967295})", "ok: 4294967295"},
        {R"({"fps":4294967296})",
         "error: invalid args `fps` for command `set_fps`: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"fps":-5})",
         "error: invalid args `fps` for command `set_fps`: invalid value: integer `-5`, expected u32 at line 1 column 9"},
        {R"({"fps":30.5})",
         "error: invalid args `fps` for command `set_fps`: invalid type: floating point `30.5`, expected u32 at line 1 column 11"},
        {R"({"fps":1e3})",
         "error: invalid args `fps` for command `set_fps`: invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
        {R"({"fps":"30"})",
         "error: invalid args `fps` for command `set_fps`: invalid type: string \"30\", expected u32 at line 1 column 11"},
        {R"({"fps":null})",
         "error: invalid args `fps` for command `set_fps`: invalid type: null, expected u32 at line 1 column 11"},
        {R"({})", "error: invalid args `fps` for command `set_fps`: command set_fps missing required key fps"},
        {R"({"FPS":30})", "error: invalid args `fps` for command `set_fps`: command set_fps missing required key fps"},
        {R"({"other":"x","fps":12})", "ok: 12"},
    };
    // Each body is parsed again and read under the command name set_fps; the body is added to any
    // failure so the row can be found.
    for (const auto& c : cases) {
        const auto args = parse(c.body);
        EXPECT_EQ(shown(Arguments("set_fps", args).u32("fps")), c.expected) << c.body;
    }
}

// 18446744073709551615 is the largest u64 accepted. One more is read as the floating point
// 1.8446744073709552e+19, so it fails as a type error rather than a range error.
TEST(ArgumentsTest, ReadsU64AtItsEdges) {
    const Case cases[] = {
        {R"({"knownSeq":0})", "ok: 0"},
        {R"({"knownSeq":18446744073709551615})", "ok: 18446744073709551615"},
        {R"({"knownSeq":-1})",
         "error: invalid args `knownSeq` for command `next_frame`: invalid value: integer `-1`, expected u64 at line 1 column 14"},
        {R"({"knownSeq":18446744073709551616})",
         "error: invalid args `knownSeq` for command `next_frame`: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 32"},
        {R"({"knownSeq":true})",
         "error: invalid args `knownSeq` for command `next_frame`: invalid type: boolean `true`, expected u64 at line 1 column 16"},
    };
    for (const auto& c : cases) {
        const auto args = parse(c.body);
        EXPECT_EQ(shown(Arguments("next_frame", args).u64("knownSeq")), c.expected) << c.body;
    }
}

// An empty string is accepted. "peerid" in lower case counts as a missing key, and a second
// "peerId" fails as a duplicate instead of one value winning.
TEST(ArgumentsTest, ReadsStringsRefusingNullAndOtherTypes) {
    const Case cases[] = {
        {R"({"peerId":"004-512-078"})", "ok: 004-512-078"},
        {R"({"peerId":""})", "ok: "},
        {R"({"peerId":null})",
         "error: invalid args `peerId` for command `check_peer_online`: invalid type: null, expected a string at line 1 column 14"},
        {R"({"peerId":4512078})",
         "error: invalid args `peerId` for command `check_peer_online`: invalid type: integer `4512078`, expected a string at line 1 column 17"},
        {R"({"peerid":"x"})",
         "error: invalid args `peerId` for command `check_peer_online`: command check_peer_online missing required key peerId"},
        {R"({"peerId":"a","peerId":"b"})",
         "error: invalid args `peerId` for command `check_peer_online`: duplicate field `peerId` at line 1 column 22"},
    };
    for (const auto& c : cases) {
        const auto args = parse(c.body);
        EXPECT_EQ(shown(Arguments("check_peer_online", args).string("peerId")), c.expected) << c.body;
    }
}

// An event is an object whose single key names the variant, here MouseMove with signed x and y.
TEST(ArgumentsTest, ReadsAnInputEventOrNamesTheArgument) {
    const auto good = parse(R"({"event":{"MouseMove":{"x":5,"y":-7}}})");
    auto event = Arguments("send_input", good).event("event");
    ASSERT_TRUE(event.has_value()) << event.error();
    EXPECT_EQ(*event, (core::input::InputEvent{core::input::InputEvent::MouseMove{5, -7}}));

    // Only the start of this error is compared: the argument prefix followed by the name of the
    // missing field.
    const auto missing_field = parse(R"({"event":{"MouseMove":{"x":5}}})");
    auto bad = Arguments("send_input", missing_field).event("event");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("invalid args `event` for command `send_input`: missing field `y`")) << bad.error();

    const auto none = parse(R"({})");
    EXPECT_EQ(Arguments("send_input", none).event("event").error(),
              "invalid args `event` for command `send_input`: command send_input missing required key event");
}

}  // namespace
}  // namespace remote_desktop_app::commands
