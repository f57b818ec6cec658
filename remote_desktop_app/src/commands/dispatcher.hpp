#pragma once

#include "commands/command.hpp"
#include "commands/responder.hpp"
#include "json/strict_reader.hpp"
#include "state/app_state.hpp"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace remote_desktop_app::commands {

// One call as the bridge delivers it: the name, the JSON object of
// arguments and the answer channel.
struct Call {
    std::string name;
    remote_desktop_core::json::Node args;
    Responder responder;
};

struct TaskCommand {
    std::string_view name;
    Body body;
};

// The fourteen commands that run as tasks, in the command table's order.
std::span<const TaskCommand> task_commands();

// Every command name the page may call, set_fps and set_quality included.
inline constexpr std::array<std::string_view, 16> kCommandNames{
    "get_session_id", "has_password",     "set_password", "check_peer_online", "start_viewing", "next_frame",
    "send_input",     "disconnect",       "share_screen", "go_online",         "go_offline",    "is_listening",
    "signaling_online", "is_sharing",     "set_fps",      "set_quality",
};

// Handles a call whose name equals a table name byte for byte: set_fps and
// set_quality are answered at once on the calling thread, every other command
// starts a detached task on the run time. Returns false, leaving the call
// untouched, for any other name. Never waits.
bool dispatch(const std::shared_ptr<AppState>& state, Call& call);

// Runs `body` for `call` as a detached task; a body that throws answers the
// internal-error text and logs ERROR.
void spawn_command(std::shared_ptr<AppState> state, Body body, Call call);

}  // namespace remote_desktop_app::commands
