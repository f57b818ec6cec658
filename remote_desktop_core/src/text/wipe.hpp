#pragma once

#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

namespace remote_desktop_core::text {

// Overwrites every byte the buffer holds (a moved-from short string keeps its
// old bytes in place) in a way the compiler may not leave out, then empties it.
inline void wipe(std::string& s) noexcept {
    s.resize(s.capacity());
    ::explicit_bzero(s.data(), s.size());
    s.clear();
}

inline void wipe(std::vector<std::uint8_t>& v) noexcept {
    v.resize(v.capacity());
    ::explicit_bzero(v.data(), v.size());
    v.clear();
}

// Wipes a text on every way out of a scope.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe(text_); }

private:
    std::string& text_;
};

}  // namespace remote_desktop_core::text
