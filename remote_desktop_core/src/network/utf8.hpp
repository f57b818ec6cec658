#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace remote_desktop_core::network {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Each maximal invalid subsequence becomes one U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace remote_desktop_core::network
