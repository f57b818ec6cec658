#include "commands/viewing.hpp"

#include "commands/connection_log.hpp"
#include "commands/frame_reply.hpp"
#include "commands/manager_step.hpp"
#include "connection/until_cancelled.hpp"
#include "runtime/time.hpp"
#include "text/wipe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::runtime::Task;

namespace {

// The steps under the manager lock.
Task<Outcome> view(AppState& state, ManagerStep& manager, const std::string& peer_id, std::string password) {
    const core::text::WipeOnExit wipe_password(password);
    std::string own;
    {
        auto identity = co_await state.identity.lock();
        own = identity->id.to_string();
    }
    auto registered = co_await manager->connect_signaling(std::move(own));
    if (!registered) co_return failure(registered.error().to_string());
    auto connected = co_await manager->connect_to_peer(peer_id, std::move(password));
    if (!connected) co_return failure(connected.error().to_string());
    // The decode task and its picture slot belong to the session and end with it.
    std::optional<std::string> failed;
    auto decoder = state.make_decoder();
    if (!decoder) {
        failed = decoder.error().to_string();
    } else {
        auto picture = co_await manager->start_view(std::move(*decoder));
        if (!picture) failed = "Сессия без приёмника видео";
    }
    // The partner is linked by now: left standing, it would stream to a view
    // that shows nothing.
    if (failed) {
        co_await manager->disconnect();
        co_return failure(std::move(*failed));
    }
    kConnectionLog.info("Приём экрана пира {} запущен", peer_id);
    co_return Value(nlohmann::json("Viewing"));
}

std::uint64_t size_key(const std::optional<ShownSize>& shown) {
    return shown ? (std::uint64_t{shown->width} << 32) | shown->height : ~std::uint64_t{0};
}

}  // namespace

Task<Outcome> start_viewing(AppState& state, const Arguments& args) {
    auto peer = args.string("peerId");
    if (!peer) co_return failure(std::move(peer.error()));
    auto password = args.string("password");
    if (!password) co_return failure(std::move(password.error()));
    const core::text::WipeOnExit wipe_password(*password);
    kConnectionLog.info("Подключаемся к экрану пира {}", *peer);
    auto manager = co_await ManagerStep::begin(state);
    if (manager.cancelled()) co_return failure(core::connection::cancelled_error().to_string());
    auto outcome = co_await view(state, manager, *peer, std::move(*password));
    co_return outcome;
}

Task<Outcome> next_frame(AppState& state, const Arguments& args) {
    auto known = args.u64("knownSeq");
    if (!known) co_return failure(std::move(known.error()));
    const std::uint64_t known_seq = *known;
    // Left out by a page that wants the whole picture.
    std::optional<ShownSize> shown;
    if (args.has("width") || args.has("height")) {
        auto width = args.u32("width");
        if (!width) co_return failure(std::move(width.error()));
        auto height = args.u32("height");
        if (!height) co_return failure(std::move(height.error()));
        shown = ShownSize{*width, *height};
    }
    std::optional<core::stream::LatestFrame> latest;
    bool view_ended = false;
    if (auto session = state.live->current()) {
        auto guard = co_await session->lock();
        latest = guard->latest;
        view_ended = guard->view_task && guard->view_task->is_finished();
    }
    if (!latest) co_return Value(std::vector<std::uint8_t>{});
    // The partner ended the session or the link was lost: the page leaves
    // the view instead of showing the last picture as live.
    if (view_ended) co_return session_gone(core::AppError::Connection(kNoSessionText).to_string());
    // The page holds this picture at another size (its window changed): a
    // still screen sends a newer one late or never, so this one comes again.
    const std::uint64_t asked = size_key(shown);
    const std::uint64_t replied = state.reply_size.load();
    const bool resized = known_seq != 0 && replied != 0 && replied != asked;
    // Registered before looking, so neither a store nor a disconnect in
    // between is missed.
    auto stored = latest->register_waiter();
    auto ended = state.cancel->register_waiter();
    if (latest->seq() == known_seq && !resized) {
        using namespace boost::asio::experimental::awaitable_operators;
        const auto bound = core::runtime::timeouts().frame_wait;
        auto woken = co_await (stored.wait() || ended.wait() || core::runtime::sleep_for(bound));
        if (woken.index() != 0) co_return Value(std::vector<std::uint8_t>{});
    }
    auto picture = latest->get();
    latest.reset();
    if (!picture || (picture->seq == known_seq && !resized)) co_return Value(std::vector<std::uint8_t>{});
    // Outside every lock, on this command's worker; the picture is shared, not copied.
    // The JPEG blocks that worker on purpose: the page asks for one picture
    // at a time, and a hand-over to a pool of its own would only add a wait.
    auto reply = encode_frame_reply(state.jpeg, *picture->picture, picture->seq, state.quality.load(), shown);
    picture.reset();
    if (!reply) co_return failure(reply.error().to_string());
    state.reply_size.store(asked);
    co_return Value(std::move(*reply));
}

}  // namespace remote_desktop_app::commands
