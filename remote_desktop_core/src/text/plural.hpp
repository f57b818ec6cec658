#pragma once

#include <cstdint>
#include <string_view>

namespace remote_desktop_core::text {

// The Russian noun form for a count: `one` after 1, 21, 101; `few` after
// 2-4, 22-24; `many` after 0, 5-20 (11-14 too) and 25-30.
constexpr std::string_view russian_plural(std::uint64_t count, std::string_view one, std::string_view few,
                                          std::string_view many) {
    const std::uint64_t last_two = count % 100;
    const std::uint64_t last = count % 10;
    if (last_two >= 11 && last_two <= 14) return many;
    if (last == 1) return one;
    if (last >= 2 && last <= 4) return few;
    return many;
}

}  // namespace remote_desktop_core::text
