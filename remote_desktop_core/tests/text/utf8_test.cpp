/*
 * Runs byte strings through utf8_lossy and compares each output. It also checks that is_valid_utf8
 * holds exactly for the inputs that come out unchanged.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using remote_desktop_core::text::is_valid_utf8;
using remote_desktop_core::text::utf8_lossy;

// Views the string's bytes as unsigned without copying. The view is valid only while the string
// lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Utf8, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
    // The replacement character, encoded in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"Неверный пароль", "Неверный пароль"},
        {"a\xff" "b", "a" + r + "b"},
        {"\xC3", r},
        {"\xE2\x82", r},
        {"\xE2\x82" "A", r + "A"},
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xED\xA0\x80", r + r + r},   // a surrogate
        {"\xC0\xAF", r + r},           // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(bytes(c.in)), c.out) << c.in;
        // Validity is derived from the table: an input is valid exactly when utf8_lossy returns it
        // as it was.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

}  // namespace
