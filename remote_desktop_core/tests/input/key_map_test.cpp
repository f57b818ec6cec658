/*
 * Checks map_key's table from key names to X keysym names. Matching ignores case, including
 * Unicode lower-casing. Anything outside the table gives no keysym: F-keys past 12, navigation and
 * modifier keys, single characters, empty text, a trailing space or an embedded NUL.
 */
#include "input/key_map.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace std::string_literals;

namespace {

using remote_desktop_core::input::map_key;

TEST(MapKey, NamesMapToKeysymsWhateverTheirCase) {
    const struct {
        std::string key;
        std::optional<std::string_view> keysym;
    } cases[] = {
        {"Enter", "Return"},        {"enter", "Return"},       {"RETURN", "Return"},   {"Space", "space"},
        {"Tab", "Tab"},             {"Esc", "Escape"},         {"Escape", "Escape"},   {"Backspace", "BackSpace"},
        {"Delete", "Delete"},       {"ArrowUp", "Up"},         {"ArrowDown", "Down"},  {"ArrowLeft", "Left"},
        {"arrowleft", "Left"},      {"ARROWLEFT", "Left"},     {"ArrowRight", "Right"}, {"F1", "F1"},
        {"f9", "F9"},               {"F10", "F10"},            {"F12", "F12"},
        // The KELVIN SIGN lower-cases to "k".
        {"Bac\xE2\x84\xAAspace", "BackSpace"},
        {"F13", std::nullopt},      {"F0", std::nullopt},      {"Home", std::nullopt}, {"End", std::nullopt},
        {"PageUp", std::nullopt},   {"Insert", std::nullopt},  {"Shift", std::nullopt}, {"Control", std::nullopt},
        {"CapsLock", std::nullopt}, {" ", std::nullopt},       {"a", std::nullopt},    {"", std::nullopt},
        {"Enter ", std::nullopt},   {"Ж", std::nullopt},       {"enter\0"s, std::nullopt},
    };
    // The s suffix keeps the NUL inside "enter\0", making the key six characters long, so it must
    // not match Enter.
    for (const auto& c : cases) EXPECT_EQ(map_key(c.key), c.keysym) << c.key;
}

}  // namespace
