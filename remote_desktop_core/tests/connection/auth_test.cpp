/*
 * Tests password hashing and checking against the libargon2 reference library. hash_password needs
 * at least six code points and writes argon2id PHC strings with a fresh 16-byte salt and a 32-byte
 * output. verify_password takes type, version and costs from the stored string, so strings from
 * the reference encoder verify too. Damaged strings, including costs beyond the limits, log
 * exactly one error per call without the stored text. Well-formed strings that cannot be verified
 * just answer false, with no log. TestSink collects the log records of each test.
 */
#include "connection/auth.hpp"
#include "connection/phc.hpp"

#include "log/test_sink.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace remote_desktop_core::connection::auth;
using remote_desktop_core::AppError;
using remote_desktop_core::log::Level;
using remote_desktop_core::log::TestSink;

// Every damaged-hash error must start with this prefix and carry a reason after it.
constexpr const char* kDamaged = "Хэш пароля в конфиге повреждён: ";

// A hash written by the Argon2 reference encoder, not by our own writer.
std::string reference_hash(argon2_type type, argon2_version version, std::uint32_t m, std::uint32_t t,
                           std::uint32_t p, const std::string& password) {
    // A fixed salt makes equal arguments give equal strings.
    const std::string salt = "reference-salt-16";
    // argon2_encodedlen sizes the buffer for a 32-byte output, including the terminating NUL.
    std::vector<char> encoded(argon2_encodedlen(t, m, p, salt.size(), 32, type));
    const int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32,
                               encoded.data(), encoded.size(), type, version);
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    return encoded.data();
}

TEST(HashPassword, RefusesFewerThanSixCodePoints) {
    // Five Cyrillic letters are ten bytes: counted as five characters.
    for (const char* password : {"", "12345", "пятьб", "ab\xF0\x9F\x98\x80" "cd"}) {
        // The last case is 8 bytes but only five code points, because the four-byte UTF-8 sequence
        // counts as one character.
        const auto hash = hash_password(password);
        ASSERT_FALSE(hash.has_value()) << password;
        EXPECT_EQ(hash.error().kind(), AppError::Kind::Connection);
        EXPECT_EQ(hash.error().detail(), "Пароль короче 6 символов");
    }
}

TEST(HashPassword, WritesArgon2idPhcWithFreshSalt) {
    const auto first = hash_password("пароль");  // six letters, twelve bytes
    const auto second = hash_password("пароль");
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_TRUE(second.has_value());
    // A fresh salt per call makes two hashes of the same password differ.
    EXPECT_NE(*first, *second);
    for (const auto& hash : {*first, *second}) {
        ASSERT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
        const auto phc = parse_phc(hash);
        ASSERT_TRUE(phc.has_value());
        // 22 unpadded Base64 characters decode to 16 bytes, and 43 decode to 32.
        EXPECT_EQ(phc->salt->size(), 22u);
        EXPECT_EQ(b64_decode(*phc->salt)->size(), 16u);
        EXPECT_EQ(phc->output->size(), 32u);
        // Prefix 31 + salt 22 + separator 1 + output 43 = 97 characters.
        EXPECT_EQ(hash.size(), std::string("$argon2id$v=19$m=19456,t=2,p=1$").size() + 22 + 1 + 43);
        // The reference verifier reads our string the same way.
        EXPECT_EQ(argon2id_verify(hash.c_str(), "пароль", std::string("пароль").size()), ARGON2_OK);
        EXPECT_TRUE(verify_password("пароль", hash));
    }
}

TEST(VerifyPassword, OnlyTheExactPasswordMatches) {
    const auto hash = hash_password("Секрет-42");
    ASSERT_TRUE(hash.has_value());
    TestSink sink;
    EXPECT_TRUE(verify_password("Секрет-42", *hash));
    // Near misses: an added space at either end, a lower-case first letter, a dropped last
    // character, and the empty string.
    for (const char* wrong : {"Секрет-42 ", " Секрет-42", "секрет-42", "Секрет-4", ""}) {
        EXPECT_FALSE(verify_password(wrong, *hash)) << wrong;
    }
    // A wrong password is an ordinary answer, not an error, so nothing is logged.
    EXPECT_TRUE(sink.records().empty());
}

// The cases include other Argon2 types, version 0x10 and costs unlike hash_password's own.
TEST(VerifyPassword, UsesTheStoredStringsOwnParameters) {
    const struct {
        argon2_type type;
        argon2_version version;
        std::uint32_t m, t, p;
    } cases[] = {
        {Argon2_id, ARGON2_VERSION_13, 65536, 3, 4},
        {Argon2_id, ARGON2_VERSION_13, 64, 1, 1},
        {Argon2_i, ARGON2_VERSION_13, 4096, 2, 2},
        {Argon2_d, ARGON2_VERSION_10, 1024, 1, 1},
    };
    for (const auto& c : cases) {
        const auto stored = reference_hash(c.type, c.version, c.m, c.t, c.p, "фремд-пароль");
        EXPECT_TRUE(verify_password("фремд-пароль", stored)) << stored;
        EXPECT_FALSE(verify_password("фремд-пароль!", stored)) << stored;
    }
}

TEST(VerifyPassword, DamagedStoredTextLogsOneErrorPerCallWithoutTheText) {
    // The cases are an empty string, plain text that is not PHC, and an output that is not Base64.
    for (const char* stored : {"", "geheim-123456", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$*"}) {
        TestSink sink;
        EXPECT_FALSE(verify_password("geheim-123456", stored));
        EXPECT_FALSE(verify_password("geheim-123456", stored));
        const auto errors = sink.messages(Level::Error);
        ASSERT_EQ(errors.size(), 2u) << stored;
        EXPECT_EQ(sink.records().size(), 2u);
        for (const auto& message : errors) {
            EXPECT_TRUE(message.starts_with(kDamaged)) << message;
            EXPECT_GT(message.size(), std::string(kDamaged).size());
            // The stored text and the password both contain this word, so its absence shows
            // neither was logged.
            EXPECT_EQ(message.find("geheim"), std::string::npos) << message;
        }
        EXPECT_EQ(sink.records()[0].module, "remote_desktop_core::connection::auth");
    }
}

TEST(VerifyPassword, CostsBeyondTheLimitsAreADamagedHash) {
    const auto good = reference_hash(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, "password-1");
    // Keeps "$salt$output" from a valid hash, so only the parameters differ between the cases
    // below.
    const auto salt_and_output = good.substr(good.find('$', good.find("$m=") + 1));
    const std::string output_129(172, 'A');  // 129 zero bytes
    const struct {
        std::string params;
        std::string reason;
    } cases[] = {
        {"m=4294967295,t=1,p=1", "memory cost above 262144 KiB"},
        {"m=262145,t=1,p=1", "memory cost above 262144 KiB"},
        {"m=64,t=4294967295,p=1", "time cost above 16"},
        {"m=64,t=17,p=1", "time cost above 16"},
        {"m=1024,t=1,p=17", "parallelism above 16"},
    };
    TestSink sink;
    for (const auto& c : cases) {
        EXPECT_FALSE(verify_password("password-1", "$argon2id$v=19$" + c.params + salt_and_output)) << c.params;
    }
    EXPECT_FALSE(verify_password("password-1", "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0$" + output_129));
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(kDamaged + c.reason);
    expected.push_back(std::string(kDamaged) + "hash output longer than 128 bytes");
    // One error per call, in call order, with the exact reason for each limit.
    EXPECT_EQ(sink.messages(Level::Error), expected);

    // The limits themselves still verify, and so does the ordinary hash afterwards.
    for (const auto& at_limits : {reference_hash(Argon2_id, ARGON2_VERSION_13, 64, 16, 1, "password-1"),
                                  reference_hash(Argon2_id, ARGON2_VERSION_13, 128, 1, 16, "password-1")}) {
        // t = 16 and p = 16 sit exactly at the limits. m = 128 is the least memory Argon2 allows
        // for 16 lanes (8 KiB per lane).
        EXPECT_TRUE(verify_password("password-1", at_limits)) << at_limits;
    }
    EXPECT_TRUE(verify_password("password-1", good));
}

TEST(VerifyPassword, WellFormedButUnverifiableAnswersFalseQuietly) {
    const auto good = reference_hash(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, "password-1");
    const auto tail = good.substr(good.find("$m="));  // "$m=64,t=1,p=1$salt$hash"
    const std::string cases[] = {
        "$scrypt$ln=15,r=8,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA",
        "$argon2x$v=19" + tail,
        "$argon2id$v=18" + tail,
        "$argon2id$v=19$m=64,t=1",                           // no salt, no output
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0",      // no output
        "$argon2id$v=19$m=64,t=1$c2FsdHNhbHRzYWx0$AAAAAAAAAAAAAAAAAAAAAA",      // no p
        "$argon2id$v=19$m=64,t=1,p=1,x=2$c2FsdHNhbHRzYWx0$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=64,t=0,p=1$c2FsdHNhbHRzYWx0$AAAAAAAAAAAAAAAAAAAAAA",  // Argon2 refuses t=0
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdA$AAAAAAAAAAAAAAAAAAAAAA",            // salt under 8 bytes
        "$argon2id$v=19$m=64,t=1,p=1$c2Fs.HNhbHRzYWx0$AAAAAAAAAAAAAAAAAAAAAA",  // salt not Base64
        "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0$AAAA",                    // output under 4 bytes
    };
    TestSink sink;
    // The unchanged hash verifies first, so each false below comes from the altered string rather
    // than the password.
    ASSERT_TRUE(verify_password("password-1", good));
    for (const auto& stored : cases) EXPECT_FALSE(verify_password("password-1", stored)) << stored;
    // Well-formed but unverifiable strings are refused without a single log record.
    EXPECT_TRUE(sink.records().empty());
}

}  // namespace
