#pragma once

#include "commands/responder.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace remote_desktop_app::commands {

// Turns stand-by mode on, or restarts it: registers when the manager has no
// signaling client and starts the listener on that client; answers "Online".
remote_desktop_core::runtime::Task<void> go_online(AppState& state, Responder responder);
// Stops the listener; the signaling client stays registered. Answers null.
remote_desktop_core::runtime::Task<void> go_offline(AppState& state, Responder responder);
// True while the listener task runs.
remote_desktop_core::runtime::Task<void> is_listening(AppState& state, Responder responder);
// The online flag of the client of the last go_online; false before one.
remote_desktop_core::runtime::Task<void> signaling_online(AppState& state, Responder responder);

}  // namespace remote_desktop_app::commands
