/*
 * Chooses the screen capturer from the session's environment variables and builds it. The concrete
 * capturer's Result is then re-wrapped so that it holds the Capturer interface.
 */
#include "capture/capturer_choice.hpp"

#include "capture/pipewire_capturer.hpp"
#include "capture/x11_capturer.hpp"
#include "log/log.hpp"

#include <cstdlib>
#include <string_view>

namespace remote_desktop_core::capture {
namespace {

constexpr log::Module kLog{"remote_desktop_core::capture::factory"};

// Folds only A-Z to lower case, so "WAYLAND" matches "wayland". Any other byte, including a
// non-ASCII one, must match exactly.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

template <class T>
Result<std::unique_ptr<Capturer>> as_capturer(Result<std::unique_ptr<T>> created) {
    // A construction failure is passed on unchanged. On success, the owning pointer is moved into
    // a base-class pointer.
    if (!created) return error::fail(created.error());
    return std::unique_ptr<Capturer>(std::move(*created));
}

}  // namespace

bool is_wayland_session() {
    // Only the variable's presence is tested, so an empty value still means Wayland.
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) return true;
    // A match is pure ASCII, so it is valid Unicode too.
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type != nullptr && equals_ascii_ignoring_case(type, "wayland");
}

Result<std::unique_ptr<Capturer>> create_capturer() {
    if (is_wayland_session()) {
        kLog.info("Сессия Wayland — захват через PipeWire/портал");
        return as_capturer(PipeWireCapturer::create());
    }
    kLog.info("Сессия X11 — захват через XSHM");
    return as_capturer(X11Capturer::create());
}

}  // namespace remote_desktop_core::capture
