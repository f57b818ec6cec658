#pragma once

#include "connection/connection_manager.hpp"
#include "connection/identity.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/notifier.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "decode/decoder.hpp"
#include "state/requester_pauses.hpp"
#include "decode/jpeg_writer.hpp"
#include "error/app_error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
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
    // Makes each view's decoder; a test puts one that fails in its place.
    std::function<core::Result<std::unique_ptr<core::decode::VideoDecoder>>()> make_decoder;
    // The frame replies' JPEG compressor, kept from picture to picture.
    core::decode::JpegWriter jpeg;
    core::runtime::AsyncMutex<std::optional<core::runtime::TaskHandle>> listener_task;
    core::runtime::AsyncMutex<std::optional<core::runtime::WatchReceiver<bool>>> signaling_status;
    // Stand-by's refused numbers, kept from one listener to the next.
    RequesterPauses requester_pauses;
    // The manager's owner of the live session, not a copy: read without the
    // manager lock (its channel, the viewer's pictures), and ended through it.
    std::shared_ptr<core::connection::LiveSession> live;
    // The manager's own notifier, not a copy.
    std::shared_ptr<core::runtime::Notifier> cancel;
    // The shown size the last picture reply was scaled for, width << 32 |
    // height (~0 for the whole picture), 0 before any: a page that asks at
    // another size gets the picture it holds again at once.
    std::atomic<std::uint64_t> reply_size{0};
    // Set without a lock; only clamped values are stored.
    std::atomic<std::uint32_t> fps{30};
    std::atomic<std::uint32_t> quality{1};
};

}  // namespace remote_desktop_app::state

namespace remote_desktop_app {
using state::AppState;
}  // namespace remote_desktop_app
