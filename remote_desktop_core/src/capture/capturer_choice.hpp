#pragma once

#include "capture/capturer.hpp"
#include "error/app_error.hpp"

#include <memory>

namespace remote_desktop_core::capture {

// Wayland when WAYLAND_DISPLAY is present (even empty), or else when
// XDG_SESSION_TYPE is "wayland" in any letter case; X11 otherwise.
bool is_wayland_session();

// The capturer for this desktop session: PipeWireCapturer on Wayland,
// X11Capturer otherwise. The chosen constructor's error is returned as it is;
// the other capturer is never tried.
Result<std::unique_ptr<Capturer>> create_capturer();

}  // namespace remote_desktop_core::capture
