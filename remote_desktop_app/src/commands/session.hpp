#pragma once

#include "commands/responder.hpp"
#include "input/events.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace remote_desktop_app::commands {

// Sends one event on the live session's data channel; answers null.
remote_desktop_core::runtime::Task<void> send_input(AppState& state, remote_desktop_core::input::InputEvent event,
                                                    Responder responder);

// Cancels waiting connection steps, tears the session down, stops the
// decode task and empties the picture slot; always answers null.
remote_desktop_core::runtime::Task<void> disconnect(AppState& state, Responder responder);

}  // namespace remote_desktop_app::commands
