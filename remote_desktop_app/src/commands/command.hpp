#pragma once

#include "commands/arguments.hpp"
#include "commands/outcome.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace remote_desktop_app::commands {

// A command that runs as a task of its own: it reads its arguments in table
// order (the first unreadable one is its answer) and returns its answer.
using Body = remote_desktop_core::runtime::Task<Outcome> (*)(AppState& state, const Arguments& args);

}  // namespace remote_desktop_app::commands
