/*
 * Checks SignalingMessage's JSON form in both directions. Writing emits the keys type, from, to
 * and payload in that order on one line, with absent values written as null, and reading that text
 * back gives an equal message. Reading accepts an object or a four-element array, ignores unknown
 * keys and trailing whitespace, and refuses bad input with errors that give a line and column.
 * Nesting is capped at a depth that counts the message object itself, and reason_of extracts a
 * string reason from an error payload.
 */
#include "network/signaling_message.hpp"

#include <gtest/gtest.h>

namespace {

using remote_desktop_core::network::reason_of;
using remote_desktop_core::network::SignalingMessage;

// Builds depth opening brackets followed by as many closing ones, so nested(3) is "[[[]]]", an
// array value nested depth levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SignalingMessage, WritesAllFourKeysCompactlyInOrder) {
    const struct {
        SignalingMessage message;
        std::string text;
    } cases[] = {
        {{"register", "123-456-789", std::nullopt, std::nullopt},
         R"({"type":"register","from":"123-456-789","to":null,"payload":null})"},
        {{"offer", "1", "2", nlohmann::json{{"sdp", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}}},
         R"({"type":"offer","from":"1","to":"2","payload":{"sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n"}})"},
        {{"error", std::nullopt, std::nullopt, nlohmann::json{{"reason", "занят \"x\""}}},
         R"({"type":"error","from":null,"to":null,"payload":{"reason":"занят \"x\""}})"},
        {{"connect-request", "a", "b", nlohmann::json::object()},
         R"({"type":"connect-request","from":"a","to":"b","payload":{}})"},
    };
    // Each case writes the message, compares the exact text, checks that no newline appears, then
    // parses it back and expects the same message. The third case shows that non-ASCII text is
    // written as raw UTF-8 and only the quote is escaped.
    for (const auto& c : cases) {
        const auto text = c.message.to_json();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        EXPECT_EQ(text->find('\n'), std::string::npos);
        const auto back = SignalingMessage::from_json(*text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.message);
    }
}

// Byte 0xff is not valid UTF-8, so to_json must report failure through its result rather than let
// an exception escape.
TEST(SignalingMessage, WritingInvalidUtf8FailsInsteadOfThrowing) {
    const SignalingMessage m{"x\xff", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(m.to_json());
}

// The accepted cases show that keys match case-sensitively and that unknown keys may repeat and
// nest to any depth (500 levels under junk). Key order is free and trailing whitespace is allowed.
// For refused cases the column marks where reading stopped: 18 in the duplicate-type case is the
// closing quote of the second "type".
TEST(SignalingMessage, ReadingRules) {
    const SignalingMessage only_type{"t", std::nullopt, std::nullopt, std::nullopt};
    const struct {
        std::string text;
        std::optional<SignalingMessage> message;  // none: refused
        std::string error = {};
    } cases[] = {
        {R"({"type":"t"})", only_type},
        {R"({"payload":null,"type":"t","to":null})", only_type},
        {R"({"type":"t","Type":1,"x":[[1,[2]]],"x":{}})", only_type},
        {R"({"type":"t","junk":)" + nested(500) + "}", only_type},
        {R"({"type":"t"} )"
         "\r\n\t",
         only_type},
        {R"(["t",null,null,null])", only_type},
        {R"({"type":"t","from":"1","to":"2","payload":[1]})",
         SignalingMessage{"t", "1", "2", nlohmann::json::array({1})}},
        {R"({"from":"1"})", std::nullopt, "missing field `type` at line 1 column 12"},
        {R"({"Type":"t"})", std::nullopt, "missing field `type` at line 1 column 12"},
        {R"({"type":"t","type":"t"})", std::nullopt, "duplicate field `type` at line 1 column 18"},
        {R"({"type":"t","to":null,"to":null})", std::nullopt, "duplicate field `to` at line 1 column 26"},
        {R"({"type":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"type":"t","from":{}})", std::nullopt, "invalid type: map, expected a string at line 1 column 21"},
        {R"({"type":"t"}x)", std::nullopt, "trailing characters at line 1 column 13"},
        {R"(["t",null,null])", std::nullopt,
         "invalid length 3, expected struct SignalingMessage with 4 elements at line 1 column 15"},
        {R"(["t",null,null,null,null])", std::nullopt,
         "invalid length 5, expected struct SignalingMessage with 4 elements at line 1 column 25"},
        {R"("t")", std::nullopt, "invalid type: string \"t\", expected struct SignalingMessage at line 1 column 3"},
        {"null", std::nullopt, "invalid type: null, expected struct SignalingMessage at line 1 column 4"},
        {R"({"type":"t","payload":)" + nested(127) + "}", std::nullopt},
        {R"(["t",null,null,)" + nested(127) + "]", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = SignalingMessage::from_json(c.text);
        if (c.message) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.message) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            // An empty expected error means only the refusal is checked, as for the two depth
            // cases whose error text is not fixed.
            if (!c.error.empty()) {
                EXPECT_EQ(r.error(), c.error) << c.text;
            }
        }
    }
}

// The refusal starts at 128 levels, counting the outer object as one, so payload depth alone is
// not the measure.
TEST(SignalingMessage, DepthLimitCountsTheMessageObject) {
    // The payload value at 126 levels puts the deepest array at level 127.
    const auto ok = SignalingMessage::from_json(R"({"type":"t","payload":)" + nested(126) + "}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(SignalingMessage::from_json(R"({"type":"t","payload":)" + nested(127) + "}"));
}

// reason_of returns the payload's "reason" field only when it is a string, the empty string
// included. A non-string reason, a non-object payload, an object without the key, or no payload at
// all each give the same fallback text.
TEST(SignalingMessage, ReasonOf) {
    const struct {
        std::optional<nlohmann::json> payload;
        std::string reason;
    } cases[] = {
        {nlohmann::json{{"reason", "busy"}}, "busy"},
        {nlohmann::json{{"reason", ""}}, ""},
        {nlohmann::json{{"reason", 5}}, "причина не указана"},
        {nlohmann::json("busy"), "причина не указана"},
        {nlohmann::json::object(), "причина не указана"},
        {std::nullopt, "причина не указана"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reason_of({"error", std::nullopt, std::nullopt, c.payload}), c.reason);
    }
}

}  // namespace
