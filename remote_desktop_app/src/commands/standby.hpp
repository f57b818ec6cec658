#pragma once

#include "commands/command.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace remote_desktop_app::commands {

// Turns stand-by mode on, or restarts it: registers when the manager has no
// signaling client and starts the listener on that client; answers "Online".
remote_desktop_core::runtime::Task<Outcome> go_online(AppState& state, const Arguments& args);
// Stops the listener; the signaling client stays registered. Answers null.
remote_desktop_core::runtime::Task<Outcome> go_offline(AppState& state, const Arguments& args);
// True while the listener task runs.
remote_desktop_core::runtime::Task<Outcome> is_listening(AppState& state, const Arguments& args);
// The online flag of the client of the last go_online; false before one.
remote_desktop_core::runtime::Task<Outcome> signaling_online(AppState& state, const Arguments& args);

}  // namespace remote_desktop_app::commands
