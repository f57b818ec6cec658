/*
 * share_screen reads the peer id, takes a ManagerStep and, unless a disconnect came while it
 * waited, runs share. share fills in the capturer, encoder and injector, reads the host's id and
 * password hash, registers with signaling and starts streaming to the peer. The first failing
 * step's text becomes the answer, and later steps are skipped. is_sharing takes only the live
 * session's own lock.
 */
#include "commands/sharing.hpp"

#include "capture/capturer_choice.hpp"
#include "commands/connection_log.hpp"
#include "commands/manager_step.hpp"
#include "connection/until_cancelled.hpp"
#include "input/xdo_injector.hpp"
#include "stream/screen_encoder.hpp"

#include <memory>
#include <utility>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::runtime::Task;

std::expected<void, std::string> prepare_capture(core::connection::ConnectionManager& manager, std::uint32_t fps) {
    if (!manager.capturer) {
        // Blocks on purpose, on this worker and under the manager lock: on
        // Wayland the portal waits for the user's answer in its dialog.
        // Nothing else may use the manager meanwhile, and the pool keeps
        // other workers for the remaining commands.
        auto capturer = core::capture::create_capturer();
        if (!capturer) return std::unexpected(capturer.error().to_string());
        manager.set_capturer(std::move(*capturer));
    }
    // The encoder is sized from the capturer, so this step must follow the capturer step; an
    // encoder already present is kept as it is.
    if (!manager.encoder) {
        auto encoder = core::stream::ScreenEncoder::create(manager.capturer->width(), manager.capturer->height());
        if (!encoder) return std::unexpected(encoder.error().to_string());
        manager.set_encoder(std::make_unique<core::stream::ScreenEncoder>(std::move(*encoder)));
    }
    if (!manager.injector) {
        auto injector = core::input::XdoInjector::create();
        if (!injector) return std::unexpected(injector.error().to_string());
        manager.set_injector(std::make_unique<core::input::XdoInjector>(std::move(*injector)));
    }
    // The frame rate is set on every call, even when all three parts were already there.
    manager.set_fps(fps);
    return {};
}

Task<std::expected<HostCredentials, std::string>> host_credentials(AppState& state) {
    HostCredentials credentials;
    {
        auto identity = co_await state.identity.lock();
        if (!identity->password_hash) co_return std::unexpected(std::string("Сначала задайте пароль доступа"));
        credentials.own_id = identity->id.to_string();
        credentials.password_hash = *identity->password_hash;
    }
    co_return credentials;
}

namespace {

// The steps under the manager lock.
Task<Outcome> share(AppState& state, ManagerStep& manager, const std::string& peer_id) {
    // The frame rate is read once here; a set_fps arriving later does not change this call.
    auto prepared = prepare_capture(*manager, state.fps.load());
    if (!prepared) co_return failure(std::move(prepared.error()));

    auto credentials = co_await host_credentials(state);
    if (!credentials) co_return failure(std::move(credentials.error()));

    // Registration with signaling has to succeed before streaming starts; own_id is moved, so
    // credentials is not read for it again.
    auto registered = co_await manager->connect_signaling(std::move(credentials->own_id));
    if (!registered) co_return failure(registered.error().to_string());
    auto streaming = co_await manager->start_streaming(peer_id, std::move(credentials->password_hash));
    if (!streaming) co_return failure(streaming.error().to_string());
    kConnectionLog.info("Экран отдан пиру {}", peer_id);
    co_return Value(nlohmann::json("Sharing"));
}

}  // namespace

Task<Outcome> share_screen(AppState& state, const Arguments& args) {
    auto peer = args.string("peerId");
    if (!peer) co_return failure(std::move(peer.error()));
    kConnectionLog.info("Отдаём экран пиру {}", *peer);
    auto manager = co_await ManagerStep::begin(state);
    // A disconnect that arrived while this step waited answers the cancelled text without touching
    // the manager.
    if (manager.cancelled()) co_return failure(core::connection::cancelled_error().to_string());
    // The step stays alive until this coroutine returns, so every step of share runs under the
    // manager lock.
    auto outcome = co_await share(state, manager, *peer);
    co_return outcome;
}

Task<Outcome> is_sharing(AppState& state, const Arguments&) {
    bool connected = false;
    // With no live session the answer is false without waiting on anything.
    if (auto session = state.live->current()) {
        auto guard = co_await session->lock();
        const auto& channel = guard->transport.data_channel;
        // Only a hosted session streams.
        connected = guard->sender_task && channel && channel->is_open() && !channel->is_closed();
    }
    co_return Value(nlohmann::json(connected));
}

}  // namespace remote_desktop_app::commands
