#pragma once

#include "commands/command.hpp"
#include "commands/responder.hpp"
#include "json/strict_reader.hpp"
#include "state/app_state.hpp"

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

// A command answered at once on the calling thread (set_fps, set_quality).
using Setting = void (*)(AppState& state, Call& call);

// One row of the command table: either a body that runs as a task, or a
// setting answered at once.
struct Command {
    std::string_view name;
    Body body = nullptr;
    Setting setting = nullptr;
};

// Every command the page may call, in the command table's order.
std::span<const Command> command_table();

// The stand-by switches, which the shell also watches.
inline constexpr std::string_view kGoOnline = "go_online";
inline constexpr std::string_view kGoOffline = "go_offline";

// Handles a call whose name equals a table name byte for byte: set_fps and
// set_quality are answered at once on the calling thread, every other command
// starts a detached task on the run time. Returns false, leaving the call
// untouched, for any other name. Never waits.
bool dispatch(const std::shared_ptr<AppState>& state, Call& call);

// Runs `body` for `call` as a detached task; a body that throws answers the
// internal-error text and logs ERROR.
void spawn_command(std::shared_ptr<AppState> state, Body body, Call call);

}  // namespace remote_desktop_app::commands
