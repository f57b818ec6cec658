#pragma once

#include "log/log.hpp"

namespace remote_desktop_app::commands {

// The log module of the command dispatcher and its responder.
inline constexpr remote_desktop_core::log::Module kCommandsLog{"remote_desktop_app::commands"};

}  // namespace remote_desktop_app::commands
