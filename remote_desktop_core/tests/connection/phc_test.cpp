/*
 * Checks the PHC string reader and writer and their unpadded Base64 helpers. parse_phc splits a
 * "$id$v=..$params$salt$output" string into fields and decodes only the output to bytes.
 * format_phc must rebuild the exact text, so every case that parses also round-trips. The refusals
 * cover malformed, overflowing, duplicated or non-canonical input, a limit of sixteen parameters,
 * and error texts that never echo the input.
 */
#include "connection/phc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace remote_desktop_core::connection::auth;

TEST(PhcParse, ReadsEveryField) {
    const auto phc = parse_phc("$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$AAECAw");
    ASSERT_TRUE(phc.has_value()) << phc.error();
    EXPECT_EQ(phc->algorithm, "argon2id");
    EXPECT_EQ(phc->version, 19u);
    // Parameters stay a list of pairs in input order rather than a map, which is what lets
    // format_phc write "m,t,p" back in the same order.
    const std::vector<std::pair<std::string, std::string>> params = {{"m", "19456"}, {"t", "2"}, {"p", "1"}};
    EXPECT_EQ(phc->params, params);
    EXPECT_EQ(phc->salt, "c2FsdHNhbHRzYWx0");
    // The salt stays as its Base64 text while the output is decoded: "AAECAw" is six characters
    // holding four bytes, 0 through 3.
    EXPECT_EQ(phc->output, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(format_phc(*phc), "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$AAECAw");
}

TEST(PhcParse, OptionalFieldsMayBeLeftOut) {
    const struct {
        const char* text;
        bool version, params, salt, output;
    } cases[] = {
        {"$argon2id", false, false, false, false},
        {"$argon2id$v=19", true, false, false, false},
        {"$argon2id$m=1,t=1,p=1", false, true, false, false},
        {"$argon2id$v=19$c2FsdHNhbHQ", true, false, true, false},
        {"$scrypt$ln=15,r=8,p=1$c2FsdA$aGFzaA", false, true, true, true},
    };
    for (const auto& c : cases) {
        const auto phc = parse_phc(c.text);
        ASSERT_TRUE(phc.has_value()) << c.text << ": " << phc.error();
        EXPECT_EQ(phc->version.has_value(), c.version) << c.text;
        EXPECT_EQ(!phc->params.empty(), c.params) << c.text;
        EXPECT_EQ(phc->salt.has_value(), c.salt) << c.text;
        EXPECT_EQ(phc->output.has_value(), c.output) << c.text;
        // Absent fields must stay absent in the output too, so "$argon2id" formats back to itself,
        // with no empty version and no trailing "$".
        EXPECT_EQ(format_phc(*phc), c.text);
    }
}

TEST(PhcParse, RefusesWhatIsNoPhcString) {
    // The cases cover a missing leading "$", an upper-case identifier, empty segments, a trailing
    // "$", a non-numeric or too-large version, and an empty, repeated or upper-case parameter
    // name. They also cover characters outside the Base64 alphabet, padding, set unused bits in
    // the last output character ("aGFzaB" against "aGFzaA"), and a sixth segment.
    const char* cases[] = {
        "",
        "geheimes-passwort",
        "argon2id$v=19$m=1,t=1,p=1$c2FsdA$aGFzaA",
        "$",
        "$Argon2id$v=19",
        "$argon2id$$m=1",
        "$argon2id$v=19$",
        "$argon2id$v=x$m=1",
        "$argon2id$v=99999999999",
        "$argon2id$v=19$m=1,,t=2",
        "$argon2id$v=19$m=1,m=2$c2FsdA$aGFzaA",
        "$argon2id$v=19$M=1$c2FsdA$aGFzaA",
        "$argon2id$v=19$m=1$sa!t$aGFzaA",
        "$argon2id$v=19$m=1$c2FsdA$aGFz!A",
        "$argon2id$v=19$m=1$c2FsdA$aGFzaA=",
        "$argon2id$v=19$m=1$c2FsdA$aGFzaB",
        "$argon2id$v=19$m=1$c2FsdA$aGFzaA$more",
        "$an-identifier-that-is-far-too-long-for-phc",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_phc(text).has_value()) << text;

    // Sixteen parameters at most, so a damaged file cannot make the reader slow.
    std::string params = "a0=1";
    for (int i = 1; i < 16; ++i) params += ",a" + std::to_string(i) + "=1";
    // a0 to a15 make exactly sixteen parameters, which still parse; a16 is the seventeenth and
    // gets the fixed error text.
    EXPECT_TRUE(parse_phc("$argon2id$v=19$" + params + "$c2FsdA$aGFzaA"));
    params += ",a16=1";
    EXPECT_EQ(parse_phc("$argon2id$v=19$" + params + "$c2FsdA$aGFzaA").error(), "too many parameters");
}

TEST(PhcParse, ErrorTextNeverQuotesTheInput) {
    for (const char* text : {"my-secret-password", "$argon2id$v=19$m=1$secret!$x", "$secret$v=oops"}) {
        const auto phc = parse_phc(text);
        ASSERT_FALSE(phc.has_value()) << text;
        // Each input contains "secret", so an error message that quoted any part of its input
        // would fail here.
        EXPECT_EQ(phc.error().find("secret"), std::string::npos) << phc.error();
    }
}

TEST(PhcBase64, RoundTripsEveryTailLength) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 40; ++n) {
        const auto text = b64_encode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        // The unpadded length is ceil(4n/3): two bytes give (8+2)/3 = 3 characters, as the "+/8"
        // case shows, and one byte gives 6/3 = 2.
        EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
        EXPECT_EQ(b64_decode(text), bytes) << text;
        // Bytes wrap modulo 256, so n = 1 gives 287 - 256 = 31. This spreads the values over the
        // whole range, and each tail length 0, 1 and 2 is hit many times.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 250));
    }
    EXPECT_EQ(b64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8");
}

TEST(PhcBase64, RefusesImpossibleAndNonCanonicalText) {
    // "A" and "AAAAA" have a length of 1 modulo 4, which no byte count produces. "AB" and "AAB"
    // set bits that the last character cannot carry. "-_" uses the URL-safe alphabet, "AA==" has
    // padding, and "A.A" has a foreign character.
    for (const char* text : {"A", "AAAAA", "AB", "AAB", "-_", "AA==", "A.A"}) {
        EXPECT_FALSE(b64_decode(text).has_value()) << text;
    }
}

}  // namespace
