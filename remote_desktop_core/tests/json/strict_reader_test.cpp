/*
 * Tests a JSON reader that parses into a tree which keeps each value's end position. Errors are
 * text ending in "at line L column C". The reader enforces a nesting limit, no trailing
 * characters, a cap on stored values and an optional SkipRule that drops members while parsing. It
 * also tests field helpers that read objects against a list of known keys and convert values with
 * range checks.
 */
#include "json/strict_reader.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace remote_desktop_core::json;

// depth opening brackets, inner, then depth closing ones. For example nested(2, "1") gives
// "[[1]]".
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Line and column are 1-based. Paired with the next test, nested(128) fails on the 128th '[' while
// depth 127 passes.
TEST(StrictReader, ErrorsCarryWhatAndWhere) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"12 3", "trailing characters at line 1 column 4"},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
        {"[tru]", "syntax error while parsing value - invalid literal; last read: '[tru]' at line 1 column 5"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(StrictReader, AcceptsWhitespaceAroundAndDepth127) {
    // Leading and trailing whitespace is accepted. An empty text, a trailing '/' and a leading
    // byte-order mark are rejected.
    EXPECT_TRUE(parse(" \t\r\n{} \r\n\t"));
    EXPECT_TRUE(parse(nested(127)));
    EXPECT_FALSE(parse(""));
    EXPECT_FALSE(parse("{} /"));
    EXPECT_FALSE(parse("\xEF\xBB\xBF{}"));
}

TEST(StrictReader, SkippedMembersAreNeitherKeptNorDepthCounted) {
    // The rule receives the depth and key of each member. Here it drops "junk" only directly
    // inside the top object.
    const SkipRule skip = [](std::size_t depth, std::string_view key) { return depth == 1 && key == "junk"; };
    // The skipped value nests 1000 deep, far past the limit of 127, yet parsing succeeds. The
    // second "junk" is dropped too, so duplicate skipped keys are not reported.
    const auto text = R"({"a":1,"junk":)" + nested(1000, "1,{\"x\":2}") + R"(,"junk":3,"b":[true]})";
    const auto r = parse(text, skip);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->members().size(), 2u);
    EXPECT_EQ(r->members()[0].key, "a");
    EXPECT_EQ(r->members()[1].key, "b");
    EXPECT_EQ(r->to_json(), nlohmann::json::parse(R"({"a":1,"b":[true]})"));
}

TEST(StrictReader, FieldHelpersNameFaultAndPosition) {
    constexpr std::array<std::string_view, 2> known = {"x", "y"};
    // The duplicate is reported at column 19, the end of the second "x" key.
    const auto doc = parse(R"({"x":-1,"y":"s","x":2})");
    ASSERT_TRUE(doc);
    const auto dup = ObjectFields::read(*doc, known, "struct P");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `x` at line 1 column 19");

    const auto ok = parse(R"({"x":-1, "y":"s"})");
    ASSERT_TRUE(ok);
    const auto fields = ObjectFields::read(*ok, known, "struct P");
    ASSERT_TRUE(fields);
    // Column 7 is where -1 ends. The same value passes as i32 but fails as u32.
    EXPECT_EQ(as_integer<std::uint32_t>(*fields->get("x")).error(),
              "invalid value: integer `-1`, expected u32 at line 1 column 7");
    EXPECT_EQ(as_integer<std::int32_t>(*fields->get("x")).value(), -1);
    EXPECT_EQ(as_integer<std::int32_t>(*fields->get("y")).error(),
              "invalid type: string \"s\", expected i32 at line 1 column 16");
    // A missing field is reported at the object's closing brace, column 17.
    EXPECT_EQ(fields->require("z").error(), "missing field `z` at line 1 column 17");

    // An array given where an object is expected is reported at its ']' (column 5). The 1.5 inside
    // it ends at column 4.
    const auto array = parse("[1.5]");
    EXPECT_EQ(ObjectFields::read(*array, known, "struct P").error(),
              "invalid type: sequence, expected struct P at line 1 column 5");
    EXPECT_EQ(as_string(array->items()[0]).error(), "invalid type: floating point `1.5`, expected a string at line 1 column 4");
}

TEST(StrictReader, IntegerLimits) {
    // The values are u32 max + 1, u32 max, i32 min - 1 and u64 max. u64 max does not fit i64.
    const auto big = parse("[4294967296, 4294967295, -2147483649, 18446744073709551615]");
    ASSERT_TRUE(big);
    EXPECT_FALSE(as_integer<std::uint32_t>(big->items()[0]));
    EXPECT_EQ(as_integer<std::uint32_t>(big->items()[1]).value(), 4294967295u);
    EXPECT_FALSE(as_integer<std::int32_t>(big->items()[2]));
    EXPECT_EQ(as_integer<std::uint64_t>(big->items()[3]).value(), 18446744073709551615ull);
    EXPECT_FALSE(as_integer<std::int64_t>(big->items()[3]));
}

TEST(StrictReader, PositionsFollowLineBreaks) {
    // A number ends before the character that ended it, here a line break.
    const auto doc = parse("[1,\n \"ab\",\n{\"k\":22\n},\n[3]\n,4\n]");
    ASSERT_TRUE(doc) << doc.error();
    const auto& items = doc->items();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].end(), (Position{1, 2}));
    EXPECT_EQ(items[1].end(), (Position{2, 5}));
    EXPECT_EQ(items[2].members()[0].key_end, (Position{3, 4}));
    EXPECT_EQ(items[2].members()[0].value.end(), (Position{3, 7}));
    EXPECT_EQ(items[2].end(), (Position{4, 1}));
    EXPECT_EQ(items[3].items()[0].end(), (Position{5, 2}));
    EXPECT_EQ(items[3].end(), (Position{5, 3}));
    EXPECT_EQ(items[4].end(), (Position{6, 2}));
    EXPECT_EQ(doc->end(), (Position{7, 1}));

    std::string long_text = "[";
    for (int i = 0; i < 5000; ++i) long_text += "1,\n";
    EXPECT_EQ(parse(long_text + "2] x").error(), "trailing characters at line 5001 column 4");
    EXPECT_TRUE(parse(long_text + "]").error().ends_with(" at line 5001 column 1"));
}

TEST(StrictReader, CapsTheValuesOfOneDocument) {
    // array_of(n) builds an array of n zeros; the k-th zero (counting from 0) sits at column 2k+2.
    const auto array_of = [](std::size_t n) {
        std::string text = "[";
        for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "0" : ",0";
        return text + "]";
    };
    // The array itself is one value.
    EXPECT_TRUE(parse(array_of(kMaxNodes - 1)));
    // kMaxNodes zeros plus the array make one value too many. The last zero is at column
    // 2*kMaxNodes.
    const auto over = parse(array_of(kMaxNodes));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "too many values (more than 100000) at line 1 column " + std::to_string(2 * kMaxNodes));
    // The third argument overrides the cap. The text holds four values (object, outer array, {},
    // []), so a cap of 3 fails at the '[' of [] in column 10.
    EXPECT_EQ(parse(R"({"a":[{},[]]})", {}, 3).error(), "too many values (more than 3) at line 1 column 10");
    EXPECT_TRUE(parse(R"({"a":[{},[]]})", {}, 4));

    // Skipped values are not kept, so they do not count.
    const SkipRule skip = [](std::size_t depth, std::string_view key) { return depth == 1 && key == "junk"; };
    // 2*kMaxNodes skipped zeros would exceed the cap if they were counted.
    const auto skipped = parse(R"({"junk":)" + array_of(2 * kMaxNodes) + R"(,"a":1})", skip);
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(skipped->members().size(), 1u);
}

}  // namespace
