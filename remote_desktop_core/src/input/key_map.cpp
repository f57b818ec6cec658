/*
 * Maps a named key to its X keysym name. The name is lower-cased by a local helper and then
 * compared with each table entry in turn, so "ArrowLeft", "ARROWLEFT" and "arrowleft" all give
 * "Left", and text that is not listed gives no value.
 */
#include "input/key_map.hpp"

#include <string>
#include <utility>

namespace remote_desktop_core::input {

namespace {

// Left sides must be written in lower case, because map_key compares them with lower-cased input.
// Several names may share one keysym, as "esc" and "escape" both give "Escape".
constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
    {"enter", "Return"},      {"return", "Return"},   {"space", "space"},     {"tab", "Tab"},
    {"esc", "Escape"},        {"escape", "Escape"},   {"backspace", "BackSpace"},
    {"delete", "Delete"},     {"arrowup", "Up"},      {"arrowdown", "Down"},  {"arrowleft", "Left"},
    {"arrowright", "Right"},  {"f1", "F1"},           {"f2", "F2"},           {"f3", "F3"},
    {"f4", "F4"},             {"f5", "F5"},           {"f6", "F6"},           {"f7", "F7"},
    {"f8", "F8"},             {"f9", "F9"},           {"f10", "F10"},         {"f11", "F11"},
    {"f12", "F12"},
};

// The KELVIN SIGN is the only character outside ASCII whose lower case is
// ASCII ("k"); every other one stays outside ASCII and cannot match the table.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

// Folds only ASCII A–Z and the Kelvin sign. Every other byte, including each byte of other
// multi-byte characters, is copied unchanged.
std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
            out.push_back('k');
            // Together with the loop's own increment, this skips all three bytes of the sign.
            i += kKelvinSign.size() - 1;
            continue;
        }
        const char c = text[i];
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

}  // namespace

// A linear scan over the table, where the first equal entry wins.
std::optional<std::string_view> map_key(std::string_view key) {
    const std::string lowered = lower_case(key);
    for (const auto& [name, keysym] : kKeys) {
        if (lowered == name) return keysym;
    }
    return std::nullopt;
}

}  // namespace remote_desktop_core::input
