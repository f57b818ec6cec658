#include "commands/viewing.hpp"

#include "commands/connection_log.hpp"
#include "commands/frame_reply.hpp"
#include "decode/openh264_decoder.hpp"
#include "stream/view.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::runtime::Task;

Task<void> start_viewing(AppState& state, std::string peer_id, std::string password, Responder responder) {
    kConnectionLog.info("Подключаемся к экрану пира {}", peer_id);
    auto manager = co_await state.manager->lock();
    manager->begin_step();

    std::string own;
    {
        auto identity = co_await state.identity.lock();
        own = identity->id.to_string();
    }

    // Every failure answers while the manager is still held, so a waiting
    // disconnect always answers after it.
    auto registered = co_await manager->connect_signaling(std::move(own));
    if (!registered) {
        responder.fail(registered.error().to_string());
        co_return;
    }
    auto connected = co_await manager->connect_to_peer(peer_id, std::move(password));
    if (!connected) {
        responder.fail(connected.error().to_string());
        co_return;
    }
    auto video = co_await manager->take_video_receiver();
    if (!video) {
        responder.fail("Сессия без приёмника видео");
        co_return;
    }
    auto decoder = core::decode::OpenH264Decoder::create();
    if (!decoder) {
        video->close();
        video.reset();
        responder.fail(decoder.error().to_string());
        co_return;
    }
    auto view = core::stream::spawn_view_pipeline(
        std::move(*video), std::make_unique<core::decode::OpenH264Decoder>(std::move(*decoder)));
    {
        auto slot = co_await state.latest_frame.lock();
        *slot = std::move(view.first);
    }
    {
        // The earlier handle is released, its task left to end by itself.
        auto slot = co_await state.view_task.lock();
        *slot = std::move(view.second);
    }
    kConnectionLog.info("Приём экрана пира {} запущен", peer_id);
    responder.ok(nlohmann::json("Viewing"));
}

Task<void> next_frame(AppState& state, std::uint64_t known_seq, Responder responder) {
    std::optional<std::pair<core::decode::DecodedFrame, std::uint64_t>> copy;
    {
        auto slot = co_await state.latest_frame.lock();
        if (*slot && (*slot)->seq() != known_seq) copy = (*slot)->get();
    }
    if (!copy) {
        responder.bytes({});
        co_return;
    }
    // Outside every lock, on this command's worker.
    auto reply = encode_frame_reply(copy->first, copy->second, state.quality.load());
    copy.reset();
    if (!reply) {
        responder.fail(reply.error().to_string());
        co_return;
    }
    responder.bytes(std::move(*reply));
}

}  // namespace remote_desktop_app::commands
