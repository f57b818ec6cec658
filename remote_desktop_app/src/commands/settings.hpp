#pragma once

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"

namespace remote_desktop_app::commands {

// Stores the frame rate clamped to 10..60 and answers null.
void set_fps(AppState& state, Call& call);
// Stores the quality, at most 2, and answers null.
void set_quality(AppState& state, Call& call);

}  // namespace remote_desktop_app::commands
