#pragma once

#include <chrono>
#include <cstdint>

namespace remote_desktop_core::platform {

// Milliseconds since the Unix epoch on the system clock (0 for a clock set
// before it): the time stamp pictures carry to the other side.
inline std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace remote_desktop_core::platform
