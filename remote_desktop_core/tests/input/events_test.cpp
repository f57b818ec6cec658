/*
 * Tests InputEvent's JSON form. to_bytes writes compact JSON, with the event kind as the single
 * outer key and the fields in declaration order. from_json reads text strictly and reports
 * "message at line L column C". from_json_value reads a node already built by json::parse. The
 * main table pairs each text with either the expected event or the expected message and position.
 * For each row it then checks whether the value reader agrees with the text reader, fails with its
 * own message, or is not tried at all.
 */
#include "input/events.hpp"
#include "json/strict_reader.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace remote_desktop_core::input {

// Failure messages show events in their JSON form.
void PrintTo(const InputEvent& e, std::ostream* os) {
    // Prints the event through to_bytes, so an event the writer cannot encode prints as nothing.
    const auto bytes = e.to_bytes();
    *os << std::string(bytes.begin(), bytes.end());
}

}  // namespace remote_desktop_core::input

namespace {

using namespace remote_desktop_core;
using input::InputEvent;
using input::Modifiers;
using input::MouseButton;

std::string text_of(const InputEvent& e) {
    const auto bytes = e.to_bytes();
    return {bytes.begin(), bytes.end()};
}

std::expected<InputEvent, std::string> read_value(const std::string& text) {
    // A failure in json::parse gets the "parse: " prefix, which keeps it apart from
    // from_json_value's own messages.
    const auto node = json::parse(text);
    if (!node) return std::unexpected("parse: " + node.error());
    return InputEvent::from_json_value(*node);
}

// "<message> at line 1 column N", N being the column of the last character of
// the first occurrence of `anchor` (the reader reports the last character it took).
std::string at(const std::string& text, std::string_view message, std::string_view anchor) {
    const auto found = text.find(anchor);
    EXPECT_NE(found, std::string::npos) << anchor;
    // Example: in {"MouseMove":{"x":1}} the anchor "1}" is found at index 18, giving column 20.
    // That is the 1-based column of the inner closing brace, the last character read. The line is
    // always 1, so only single-line texts go through this helper.
    return json::error_at(message, {1, found + anchor.size()});
}

// A modifiers object with all four flags false, used wherever a valid modifiers value is needed.
const std::string kNoMods = R"({"ctrl":false,"alt":false,"shift":false,"meta":false})";

TEST(InputEventJson, WritesCompactJsonInFieldOrder) {
    const struct {
        InputEvent event;
        std::string json;
    } cases[] = {
        {{InputEvent::MouseMove{640, 360}}, R"({"MouseMove":{"x":640,"y":360}})"},
        {{InputEvent::MouseDown{MouseButton::Right, 640, 360}}, R"({"MouseDown":{"button":"Right","x":640,"y":360}})"},
        {{InputEvent::MouseUp{MouseButton::Middle, -1, INT32_MIN}},
         R"({"MouseUp":{"button":"Middle","x":-1,"y":-2147483648}})"},
        {{InputEvent::MouseWheel{-1}}, R"({"MouseWheel":{"delta":-1}})"},
        {{InputEvent::KeyDown{"Enter", {true, false, false, false}}},
         R"({"KeyDown":{"key":"Enter","modifiers":{"ctrl":true,"alt":false,"shift":false,"meta":false}}})"},
        {{InputEvent::KeyUp{"", {false, true, true, true}}},
         R"({"KeyUp":{"key":"","modifiers":{"ctrl":false,"alt":true,"shift":true,"meta":true}}})"},
        {{InputEvent::ClipboardSet{"abc"}}, R"({"ClipboardSet":{"text":"abc"}})"},
        // Quotation mark, backslash and control characters escaped; other text as UTF-8.
        {{InputEvent::ClipboardSet{"q\"b\\n\nt\tc\x01\x1f\x7f ж€😀"}},
         "{\"ClipboardSet\":{\"text\":\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001f\x7f ж€😀\"}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(c.event), c.json);
}

TEST(InputEventJson, WriterFailureGivesNoBytes) {
    // The 0xFF byte is not valid UTF-8, so writing fails; the failure shows up as an empty byte
    // vector.
    EXPECT_TRUE(InputEvent{InputEvent::ClipboardSet{"bad \xff utf-8"}}.to_bytes().empty());
}

TEST(InputEventJson, WrittenEventsReadBackEqualWithBothReaders) {
    // Covers the int32 extremes, every button, an empty key, default and full modifiers, and empty
    // and escape-heavy clipboard text.
    const InputEvent events[] = {
        {InputEvent::MouseMove{0, 0}},
        {InputEvent::MouseMove{INT32_MIN, INT32_MAX}},
        {InputEvent::MouseDown{MouseButton::Left, -5, 7}},
        {InputEvent::MouseDown{MouseButton::Middle, INT32_MAX, INT32_MIN}},
        {InputEvent::MouseUp{MouseButton::Right, 1920, 1080}},
        {InputEvent::MouseWheel{INT32_MIN}},
        {InputEvent::MouseWheel{INT32_MAX}},
        {InputEvent::KeyDown{"", {}}},
        {InputEvent::KeyDown{"ж", {true, true, true, true}}},
        {InputEvent::KeyUp{"F5", {false, false, true, false}}},
        {InputEvent::ClipboardSet{"\"quoted\" back\\slash\nline two\r\x01 Привет 😀"}},
        {InputEvent::ClipboardSet{""}},
    };
    for (const auto& e : events) {
        const auto bytes = e.to_bytes();
        // The text reader takes the written bytes directly, while read_value goes through the text
        // and json::parse; both must give back an equal event.
        const auto from_text = InputEvent::from_json(bytes);
        ASSERT_TRUE(from_text) << text_of(e) << ": " << from_text.error();
        EXPECT_EQ(*from_text, e);
        const auto from_value = read_value(text_of(e));
        ASSERT_TRUE(from_value) << text_of(e) << ": " << from_value.error();
        EXPECT_EQ(*from_value, e);
    }
}

struct ReadCase {
    // The input text, possibly over several lines only in cases that never reach at().
    std::string text;
    std::optional<InputEvent> event;  // accepted as this event, or refused:
    std::string message;              // the message without its position
    std::string anchor;               // the text up to the reported position
    // The value reader: empty when it behaves as the text reader, "-" when the
    // text cannot be parsed without skipping, else its full error.
    std::string value_error = {};
};

// Small builders that keep the table rows short.
InputEvent key_down(std::string key, Modifiers m) { return {InputEvent::KeyDown{std::move(key), m}}; }
InputEvent move(int x, int y) { return {InputEvent::MouseMove{x, y}}; }

TEST(InputEventJson, ReadsStrictlyWithTheReadersMessages) {
    // 300 nested empty arrays, used as the value of an unknown member that the text reader must
    // skip; those rows mark the value reader with "-".
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // Two event keys in one map. The text reader fails when it reaches the second key, which is
    // why the anchor is "KeyUp". The value reader reports at the end of the whole text.
    const std::string two = R"({"MouseMove":{"x":1,"y":2},"KeyUp":{"key":"a","modifiers":)" + kNoMods + "}}";
    // The event kinds in the order the unknown-variant message lists them.
    const std::string kinds = "`MouseMove`, `MouseDown`, `MouseUp`, `MouseWheel`, `KeyDown`, `KeyUp`, `ClipboardSet`";
    // Array records are accepted only by the text reader; the value reader refuses them as a
    // sequence. Modifiers given as a four-element array and a button given as a single-key map
    // with null are accepted by both readers.
    const ReadCase cases[] = {
        // Members in any order, unknown ones ignored whatever they hold.
        {R"({"MouseMove":{"y":2,"x":1}})", move(1, 2), "", ""},
        {R"({"MouseMove":{"x":1,"y":2,"z":3}})", move(1, 2), "", ""},
        {R"({"MouseMove":{"z":1,"x":1,"z":{"a":[null]},"y":2}})", move(1, 2), "", ""},
        {R"({"MouseMove":{"x":1,"deep":)" + deep + R"(,"y":2}})", move(1, 2), "", "", "-"},
        {R"({"MouseMove":{"x":-2147483648,"y":2147483647}})", move(INT32_MIN, INT32_MAX), "", ""},
        {R"({"MouseDown":{"x":3,"button":"Middle","y":4}})", InputEvent{InputEvent::MouseDown{MouseButton::Middle, 3, 4}},
         "", ""},
        {R"({"MouseUp":{"button":{"Right":null},"x":3,"y":4}})", InputEvent{InputEvent::MouseUp{MouseButton::Right, 3, 4}},
         "", ""},
        {R"({"MouseWheel":{"delta":-3}})", InputEvent{InputEvent::MouseWheel{-3}}, "", ""},
        {R"({"KeyDown":{"modifiers":{"meta":true,"shift":false,"alt":true,"ctrl":false,"x":1},"key":"a"}})",
         key_down("a", {false, true, false, true}), "", ""},
        {R"({"KeyDown":{"key":"a","modifiers":{"ctrl":false,"alt":false,"shift":false,"meta":false,"deep":)" + deep +
             "}}}",
         key_down("a", {}), "", "", "-"},
        {R"({"KeyDown":{"key":"a","modifiers":[true,false,false,false]}})", key_down("a", {true, false, false, false}), "",
         ""},
        {R"({"KeyUp":{"key":"Tab","modifiers":)" + kNoMods + "}}", InputEvent{InputEvent::KeyUp{"Tab", {}}}, "", ""},
        {R"({"ClipboardSet":{"text":"a\"\\\n\u0416"}})", InputEvent{InputEvent::ClipboardSet{"a\"\\\nЖ"}}, "", ""},
        {" \r\n\t{\"MouseWheel\":{\"delta\":0}} \n\t\r ", InputEvent{InputEvent::MouseWheel{0}}, "", ""},

        // Array records: the text reader only.
        {R"({"MouseMove":[1,2]})", move(1, 2), "", "",
         at(R"({"MouseMove":[1,2]})", "invalid type: sequence, expected struct variant InputEvent::MouseMove", "]")},
        {R"({"MouseDown":["Left",1,2]})", InputEvent{InputEvent::MouseDown{MouseButton::Left, 1, 2}}, "", "",
         at(R"({"MouseDown":["Left",1,2]})", "invalid type: sequence, expected struct variant InputEvent::MouseDown", "]")},
        {R"({"KeyUp":["b",[false,false,false,true]]})", InputEvent{InputEvent::KeyUp{"b", {false, false, false, true}}},
         "", "", at(R"({"KeyUp":["b",[false,false,false,true]]})",
                    "invalid type: sequence, expected struct variant InputEvent::KeyUp", "]]")},
        {R"({"MouseMove":[1]})", {}, "invalid length 1, expected struct variant InputEvent::MouseMove with 2 elements",
         "]", at(R"({"MouseMove":[1]})", "invalid type: sequence, expected struct variant InputEvent::MouseMove", "]")},
        {R"({"MouseMove":[1,2,3]})", {}, "invalid length 3, expected struct variant InputEvent::MouseMove with 2 elements",
         "]", at(R"({"MouseMove":[1,2,3]})", "invalid type: sequence, expected struct variant InputEvent::MouseMove", "]")},
        {R"({"MouseWheel":[]})", {}, "invalid length 0, expected struct variant InputEvent::MouseWheel with 1 element",
         "]", at(R"({"MouseWheel":[]})", "invalid type: sequence, expected struct variant InputEvent::MouseWheel", "]")},
        {R"({"MouseDown":[1,2,3]})", {}, "invalid type: integer `1`, expected string or map", "[1",
         at(R"({"MouseDown":[1,2,3]})", "invalid type: sequence, expected struct variant InputEvent::MouseDown", "]")},

        // Missing and repeated fields.
        {R"({"MouseMove":{"x":1}})", {}, "missing field `y`", "1}"},
        {R"({"MouseUp":{"x":1}})", {}, "missing field `button`", "1}"},
        {R"({"MouseMove":{}})", {}, "missing field `x`", "{}"},
        {R"({"KeyDown":{"key":"a","modifiers":{"ctrl":true}}})", {}, "missing field `alt`", "true}"},
        {R"({"MouseMove":{"x":1,"x":1,"y":2}})", {}, "duplicate field `x`", R"(1,"x")"},
        {R"({"KeyUp":{"key":"a","modifiers":{"ctrl":true,"ctrl":true}}})", {}, "duplicate field `ctrl`", R"(true,"ctrl")"},

        // Wrong types and values.
        {R"({"MouseMove":{"x":1.0,"y":2}})", {}, "invalid type: floating point `1.0`, expected i32", "1.0"},
        {R"({"MouseMove":{"x":1e1,"y":2}})", {}, "invalid type: floating point `10.0`, expected i32", "1e1"},
        {R"({"MouseMove":{"x":2147483648,"y":0}})", {}, "invalid value: integer `2147483648`, expected i32", "2147483648"},
        {R"({"MouseMove":{"x":0,"y":-2147483649}})", {}, "invalid value: integer `-2147483649`, expected i32",
         "-2147483649"},
        {R"({"MouseWheel":{"delta":"1"}})", {}, "invalid type: string \"1\", expected i32", R"("1")"},
        {R"({"KeyUp":{"key":5,"modifiers":{}}})", {}, "invalid type: integer `5`, expected a string", "5"},
        {R"({"KeyDown":{"key":"a","modifiers":1}})", {}, "invalid type: integer `1`, expected struct Modifiers", ":1"},
        {R"({"KeyDown":{"key":"a","modifiers":"ctrl"}})", {}, "invalid type: string \"ctrl\", expected struct Modifiers",
         R"("ctrl")"},
        {R"({"KeyDown":{"key":"a","modifiers":[true,false,false]}})", {},
         "invalid length 3, expected struct Modifiers with 4 elements", "]"},
        {R"({"KeyDown":{"key":"a","modifiers":[true,false,false,false,true]}})", {},
         "invalid length 5, expected struct Modifiers with 4 elements", "]"},
        {R"({"KeyDown":{"key":"a","modifiers":[1,false,false,false]}})", {},
         "invalid type: integer `1`, expected a boolean", "[1"},
        {R"({"KeyDown":{"key":"a","modifiers":{"ctrl":null,"alt":false,"shift":false,"meta":false}}})", {},
         "invalid type: null, expected a boolean", "null"},
        {R"({"ClipboardSet":{"text":null}})", {}, "invalid type: null, expected a string", "null"},
        {R"({"MouseMove":null})", {}, "invalid type: null, expected struct variant InputEvent::MouseMove", "null"},
        {R"({"MouseMove":"x"})", {}, "invalid type: string \"x\", expected struct variant InputEvent::MouseMove", R"("x")"},

        // Buttons.
        {R"({"MouseDown":{"button":"left","x":1,"y":2}})", {},
         "unknown variant `left`, expected one of `Left`, `Middle`, `Right`", R"("left")"},
        {R"({"MouseDown":{"button":{"Up":null},"x":1,"y":2}})", {},
         "unknown variant `Up`, expected one of `Left`, `Middle`, `Right`", R"("Up")"},
        {R"({"MouseDown":{"button":{"Left":1},"x":1,"y":2}})", {}, "invalid type: integer `1`, expected unit", ":1"},
        {R"({"MouseDown":{"button":{"Left":null,"Right":null},"x":1,"y":2}})", {},
         "invalid value: map, expected map with a single key", "null}"},
        {R"({"MouseDown":{"button":{},"x":1,"y":2}})", {}, "invalid value: map, expected map with a single key", "{}"},
        {R"({"MouseDown":{"button":1,"x":1,"y":2}})", {}, "invalid type: integer `1`, expected string or map", ":1"},

        // The event itself.
        {R"({"mousemove":{"x":1,"y":2}})", {}, "unknown variant `mousemove`, expected one of " + kinds, R"("mousemove")"},
        {R"("MouseMove")", {}, "invalid type: unit variant, expected struct variant InputEvent::MouseMove", R"("MouseMove")"},
        {R"("Scroll")", {}, "unknown variant `Scroll`, expected one of " + kinds, R"("Scroll")"},
        {"5", {}, "invalid type: integer `5`, expected string or map", "5"},
        {"[]", {}, "invalid type: sequence, expected string or map", "]"},
        {"{}", {}, "invalid value: map, expected map with a single key", "}"},
        {two, {}, "invalid value: map, expected map with a single key", R"("KeyUp")",
         at(two, "invalid value: map, expected map with a single key", two)},

        // Not JSON, or more than one value.
        {R"({"MouseWheel":{"delta":1}} x)", {}, "trailing characters", "} x", "-"},
        {R"({"MouseWheel":{"delta":1}}{})", {}, "trailing characters", "}{", "-"},
    };
    for (const auto& c : cases) {
        // Every failure inside the loop is labelled with the row's input text.
        SCOPED_TRACE(c.text);
        const auto text_result = InputEvent::from_json(c.text);
        if (c.event) {
            ASSERT_TRUE(text_result) << text_result.error();
            EXPECT_EQ(*text_result, *c.event);
        } else {
            // The streamed event is evaluated only when the assertion fails, that is, when a value
            // is actually present.
            ASSERT_FALSE(text_result) << text_of(*text_result);
            EXPECT_EQ(text_result.error(), at(c.text, c.message, c.anchor));
        }
        // Rows marked "-" are never given to the value reader.
        if (c.value_error == "-") continue;
        const auto value_result = read_value(c.text);
        if (c.value_error.empty()) {
            // With no value error given, both readers must agree on success or failure, and on a
            // failure they must give the same message and position.
            EXPECT_EQ(value_result.has_value(), text_result.has_value());
            if (value_result && text_result) {
                EXPECT_EQ(*value_result, *text_result);
            } else if (!value_result && !text_result) {
                EXPECT_EQ(value_result.error(), text_result.error());
            }
        } else {
            // Otherwise the value reader must fail with exactly this message, even when the text
            // reader accepted the row.
            ASSERT_FALSE(value_result);
            EXPECT_EQ(value_result.error(), c.value_error);
        }
    }
}

TEST(InputEventJson, RefusesTextThatIsNotOneJsonValue) {
    // Invalid UTF-8 inside a string, a missing closing brace, empty text, a leading zero and a
    // plus sign are each refused; only the refusal is checked, not the message.
    const std::string texts[] = {"{\"ClipboardSet\":{\"text\":\"\xff\"}}", R"({"MouseWheel":{"delta":1})", "",
                                 R"({"MouseWheel":{"delta":01}})", R"({"MouseWheel":{"delta":+1}})"};
    for (const auto& text : texts) {
        EXPECT_FALSE(InputEvent::from_json(text)) << text;
    }
    const std::string line_two = "{\"MouseWheel\":{\"delta\":1}}\n  x";
    EXPECT_EQ(InputEvent::from_json(line_two).error(), "trailing characters at line 2 column 3");
}

TEST(InputEventJson, ReadsFromBytes) {
    const std::string text = R"({"MouseMove":{"x":640,"y":360}})";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Uses the byte-span overload; value() throws if reading failed, which fails the test.
    EXPECT_EQ(InputEvent::from_json(std::span<const std::uint8_t>(bytes)).value(), move(640, 360));
}

}  // namespace
