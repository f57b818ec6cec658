#pragma once

#include "commands/command.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace remote_desktop_app::commands {

// Registers, negotiates with the partner as viewer and starts the decode
// task; holds the manager lock for the whole step. Answers "Viewing".
remote_desktop_core::runtime::Task<Outcome> start_viewing(AppState& state, const Arguments& args);

// The newest picture as a frame reply, scaled down to the optional `width`
// x `height` the page shows it at. When the page has it already, waits a
// bounded time for the next one (woken by the store, or by disconnect),
// then gives the empty reply. Never takes the manager lock.
remote_desktop_core::runtime::Task<Outcome> next_frame(AppState& state, const Arguments& args);

}  // namespace remote_desktop_app::commands
