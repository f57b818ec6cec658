#pragma once

#include "commands/command.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace remote_desktop_app::commands {

// Sends one event on the live session's data channel; answers null.
remote_desktop_core::runtime::Task<Outcome> send_input(AppState& state, const Arguments& args);

// Cancels waiting connection steps, tears the session down, stops the
// decode task and empties the picture slot; always answers null.
remote_desktop_core::runtime::Task<Outcome> disconnect(AppState& state, const Arguments& args);

}  // namespace remote_desktop_app::commands
