#pragma once

#include "log/log.hpp"

namespace remote_desktop_core::connection {

// The log module of the connection manager and the two sides' steps.
inline constexpr log::Module kConnectionLog{"remote_desktop_core::connection"};

}  // namespace remote_desktop_core::connection
