#include "commands/sharing.hpp"

#include "capture/capturer_choice.hpp"
#include "commands/connection_log.hpp"
#include "encode/openh264_encoder.hpp"
#include "input/xdo_injector.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::runtime::Task;

std::expected<void, std::string> prepare_capture(core::connection::ConnectionManager& manager, std::uint32_t fps) {
    if (!manager.capturer) {
        auto capturer = core::capture::create_capturer();
        if (!capturer) return std::unexpected(capturer.error().to_string());
        manager.set_capturer(std::move(*capturer));
    }
    if (!manager.encoder) {
        if (!manager.capturer) return std::unexpected(std::string("капчурер только что задан"));
        auto encoder = core::encode::OpenH264Encoder::create(manager.capturer->width(), manager.capturer->height(),
                                                             kBitRate);
        if (!encoder) return std::unexpected(encoder.error().to_string());
        manager.set_encoder(std::make_unique<core::encode::OpenH264Encoder>(std::move(*encoder)));
    }
    if (!manager.injector) {
        auto injector = core::input::XdoInjector::create();
        if (!injector) return std::unexpected(injector.error().to_string());
        manager.set_injector(std::make_unique<core::input::XdoInjector>(std::move(*injector)));
    }
    manager.set_fps(fps);
    return {};
}

Task<void> share_screen(AppState& state, std::string peer_id, Responder responder) {
    kConnectionLog.info("Отдаём экран пиру {}", peer_id);
    auto manager = co_await state.manager->lock();
    manager->begin_step();

    auto prepared = prepare_capture(*manager, state.fps.load());
    if (!prepared) {
        responder.fail(std::move(prepared.error()));
        co_return;
    }

    std::string own;
    std::optional<std::string> hash;
    {
        auto identity = co_await state.identity.lock();
        own = identity->id.to_string();
        hash = identity->password_hash;
    }
    if (!hash) {
        responder.fail("Сначала задайте пароль доступа");
        co_return;
    }

    auto registered = co_await manager->connect_signaling(std::move(own));
    if (!registered) {
        responder.fail(registered.error().to_string());
        co_return;
    }
    auto streaming = co_await manager->start_streaming(peer_id, std::move(*hash));
    if (!streaming) {
        responder.fail(streaming.error().to_string());
        co_return;
    }
    kConnectionLog.info("Экран отдан пиру {}", peer_id);
    responder.ok(nlohmann::json("Sharing"));
}

}  // namespace remote_desktop_app::commands
