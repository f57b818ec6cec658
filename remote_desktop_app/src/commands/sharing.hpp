#pragma once

#include "commands/command.hpp"
#include "connection/connection_manager.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace remote_desktop_app::commands {

// Fills in the capturer, the encoder sized to it and the injector where the
// manager lacks them, then sets the frame rate. Blocks (on Wayland for the
// portal's dialog); the caller holds the manager lock. The failure is the
// failing step's error text.
std::expected<void, std::string> prepare_capture(remote_desktop_core::connection::ConnectionManager& manager,
                                                 std::uint32_t fps);

// What a host needs to serve: its own id and its password hash.
struct HostCredentials {
    std::string own_id;
    std::string password_hash;
};

// Reads them under the identity lock; fails with the text asking for a
// password where none is set yet.
remote_desktop_core::runtime::Task<std::expected<HostCredentials, std::string>> host_credentials(AppState& state);

// Offers the own screen to a waiting partner; answers "Sharing".
remote_desktop_core::runtime::Task<Outcome> share_screen(AppState& state, const Arguments& args);

// True while a partner is connected to this machine as host, through
// share_screen or stand-by. Never waits for the manager lock.
remote_desktop_core::runtime::Task<Outcome> is_sharing(AppState& state, const Arguments& args);

}  // namespace remote_desktop_app::commands
