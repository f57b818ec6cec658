#include "commands/connection.hpp"
#include "commands/dispatcher.hpp"

#include <array>

namespace remote_desktop_app::commands {

namespace {

// Wiring a command: put its body beside its name.
constexpr std::array<TaskCommand, 13> kTaskCommands{{
    {"get_session_id", connection::get_session_id},
    {"has_password", connection::has_password},
    {"set_password", connection::set_password},
    {"check_peer_online", connection::check_peer_online},
    {"start_viewing", nullptr},
    {"next_frame", nullptr},
    {"send_input", nullptr},
    {"disconnect", nullptr},
    {"share_screen", nullptr},
    {"go_online", nullptr},
    {"go_offline", nullptr},
    {"is_listening", nullptr},
    {"signaling_online", nullptr},
}};

}  // namespace

std::span<const TaskCommand> task_commands() { return kTaskCommands; }

}  // namespace remote_desktop_app::commands
