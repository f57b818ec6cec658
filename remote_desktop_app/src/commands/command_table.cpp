/*
 * Pairs each call name the page may send with its handler. dispatch searches the table from the
 * top, so the first row with a matching name wins. set_fps and set_quality have a null body and a
 * setting answered at once; every other row runs its body as a task.
 */
#include "commands/connection.hpp"
#include "commands/dispatcher.hpp"
#include "commands/session.hpp"
#include "commands/settings.hpp"
#include "commands/sharing.hpp"
#include "commands/standby.hpp"
#include "commands/viewing.hpp"

#include <array>

namespace remote_desktop_app::commands {

namespace {

// Wiring a command: put its body beside its name.
constexpr std::array<Command, 16> kCommands{{
    {"get_session_id", connection::get_session_id},
    {"has_password", connection::has_password},
    {"set_password", connection::set_password},
    {"check_peer_online", connection::check_peer_online},
    {"start_viewing", start_viewing},
    {"next_frame", next_frame},
    {"send_input", send_input},
    {"disconnect", disconnect},
    {"share_screen", share_screen},
    {kGoOnline, go_online},
    {kGoOffline, go_offline},
    {"is_listening", is_listening},
    {"signaling_online", signaling_online},
    {"is_sharing", is_sharing},
    {"set_fps", nullptr, set_fps},
    {"set_quality", nullptr, set_quality},
}};

}  // namespace

// The span points into a static constexpr array, so it stays valid for the whole program.
std::span<const Command> command_table() { return kCommands; }

}  // namespace remote_desktop_app::commands
