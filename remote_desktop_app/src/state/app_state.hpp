#pragma once

#include "connection/connection_manager.hpp"
#include "connection/identity.hpp"
#include "network/data_channel.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/notifier.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "decode/jpeg_writer.hpp"
#include "stream/latest_frame.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace remote_desktop_app::state {

namespace core = remote_desktop_core;

// The shell's one record of shared state, built once by main and lent to
// every command. Lock order: manager before any other slot.
struct AppState : std::enable_shared_from_this<AppState> {
    // `cancel` is the handle taken from `manager` right after its creation.
    AppState(core::connection::Identity identity, core::connection::ConnectionManager manager,
             std::shared_ptr<core::runtime::Notifier> cancel);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    core::runtime::AsyncMutex<core::connection::Identity> identity;
    std::shared_ptr<core::runtime::AsyncMutex<core::connection::ConnectionManager>> manager;
    core::runtime::AsyncMutex<std::optional<core::stream::LatestFrame>> latest_frame;
    core::runtime::AsyncMutex<std::optional<core::runtime::TaskHandle>> view_task;
    // The frame replies' JPEG compressor, kept from picture to picture.
    core::decode::JpegWriter jpeg;
    core::runtime::AsyncMutex<std::optional<core::runtime::TaskHandle>> listener_task;
    core::runtime::AsyncMutex<std::optional<core::runtime::WatchReceiver<bool>>> signaling_status;
    // The data channel of the session this machine hosts, none while it
    // hosts none; set with the manager lock held.
    core::runtime::AsyncMutex<std::shared_ptr<core::network::DataChannel>> hosted_channel;
    // Bumped whenever the live session changes and at every disconnect call:
    // an input event goes only to the session that was current when it came.
    std::atomic<std::uint64_t> session_generation{0};
    // The manager's own notifier, not a copy.
    std::shared_ptr<core::runtime::Notifier> cancel;
    // Set without a lock; only clamped values are stored.
    std::atomic<std::uint32_t> fps{30};
    std::atomic<std::uint32_t> quality{1};
};

}  // namespace remote_desktop_app::state

namespace remote_desktop_app {
using state::AppState;
}  // namespace remote_desktop_app
