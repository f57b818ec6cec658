/*
 * Declares the four connection command bodies. Each matches the Body signature, so command_table
 * can list them beside their names.
 */
#pragma once

#include "commands/command.hpp"

// The identity and password commands.
namespace remote_desktop_app::commands::connection {

remote_desktop_core::runtime::Task<Outcome> get_session_id(AppState& state, const Arguments& args);
remote_desktop_core::runtime::Task<Outcome> has_password(AppState& state, const Arguments& args);
remote_desktop_core::runtime::Task<Outcome> set_password(AppState& state, const Arguments& args);
remote_desktop_core::runtime::Task<Outcome> check_peer_online(AppState& state, const Arguments& args);

}  // namespace remote_desktop_app::commands::connection
