#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace remote_desktop_core::text {

// Length of the valid sequence at `i`, or 0 when it is invalid; `consumed` is the
// length of its maximal valid prefix (at least 1), so a caller can skip it.
std::size_t sequence_at(std::span<const std::uint8_t> bytes, std::size_t i, std::size_t& consumed);
inline std::size_t sequence_at(std::string_view text, std::size_t i, std::size_t& consumed) {
    return sequence_at({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, i, consumed);
}
// The code point of one valid sequence.
char32_t code_point(std::string_view sequence);

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Each maximal invalid subsequence becomes one U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace remote_desktop_core::text
