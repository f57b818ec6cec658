#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote_desktop_core::connection::auth {

// One PHC string: $id[$v=version][$name=value,...][$salt[$output]].
// The reader checks the grammar only; whether Argon2 can use the values is
// decided when verifying.
struct PhcString {
    std::string algorithm;
    std::optional<std::uint32_t> version;
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> salt;                 // Base64 text as written
    std::optional<std::vector<std::uint8_t>> output; // decoded

    bool operator==(const PhcString&) const = default;
};

// The error texts never quote the input: it may be a plain password.
std::expected<PhcString, std::string> parse_phc(std::string_view text);
std::string format_phc(const PhcString& phc);

// Standard alphabet, no padding; decoding refuses non-canonical text.
std::string b64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text);

}  // namespace remote_desktop_core::connection::auth
