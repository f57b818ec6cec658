#pragma once

#include "commands/responder.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <string>

namespace remote_desktop_app::commands {

// Registers, negotiates with the partner as viewer and starts the decode
// task; holds the manager lock for the whole step. Answers "Viewing".
remote_desktop_core::runtime::Task<void> start_viewing(AppState& state, std::string peer_id, std::string password,
                                                       Responder responder);

// The newest picture as a frame reply, or the empty reply when there is
// none or it is the one the page already has. Never takes the manager lock.
remote_desktop_core::runtime::Task<void> next_frame(AppState& state, std::uint64_t known_seq, Responder responder);

}  // namespace remote_desktop_app::commands
