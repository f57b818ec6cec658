#pragma once

#include "log/log.hpp"

namespace remote_desktop_app::commands {

// The log lines and shared texts of the connection commands and the stand-by listener.
inline constexpr remote_desktop_core::log::Module kConnectionLog{"remote_desktop_app::commands::connection"};

// The failure of the session commands once no session is there (or it ended).
inline constexpr const char* kNoSessionText = "Нет активной сессии";

}  // namespace remote_desktop_app::commands
