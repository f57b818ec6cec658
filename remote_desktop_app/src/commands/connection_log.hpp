#pragma once

#include "log/log.hpp"

namespace remote_desktop_app::commands {

// The log lines of the connection commands and the stand-by listener.
inline constexpr remote_desktop_core::log::Module kConnectionLog{"remote_desktop_app::commands::connection"};

}  // namespace remote_desktop_app::commands
