#include "commands/standby.hpp"

#include "commands/connection_log.hpp"
#include "commands/manager_step.hpp"
#include "commands/sharing.hpp"
#include "connection/until_cancelled.hpp"
#include "runtime/task.hpp"

#include <boost/asio/multiple_exceptions.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::connection::ConnectionManager;
using core::runtime::Task;

namespace {

// An abort while serving cancels both sides of each cancellable wait, one
// inside the other; their first cause is the cancellation itself, and so
// the end of the listener is seen as one.
std::exception_ptr first_cause(std::exception_ptr e) {
    for (;;) {
        try {
            std::rethrow_exception(e);
        } catch (const boost::asio::multiple_exceptions& group) {
            if (!group.first_exception()) return e;
            e = group.first_exception();
        } catch (...) {
            return e;
        }
    }
}

// Serves connection requests one at a time with what go_online gave it;
// ends when the client's queue fails or the state is gone.
Task<void> listen(std::string password_hash, std::shared_ptr<core::network::SignalingClient> client,
                  std::weak_ptr<AppState> weak_state, std::uint32_t fps) {
    for (;;) {
        // No lock of the application state while waiting.
        auto request = co_await ConnectionManager::wait_for_connect_request(client);
        if (!request) {
            kConnectionLog.error("Режим ожидания прерван: {}", request.error().to_string());
            co_return;
        }
        const std::string from = request->from;
        kConnectionLog.info("Входящий запрос от {}", from);

        // The state holds this task's handle: only a weak handle is kept between requests.
        auto state = weak_state.lock();
        if (!state) co_return;
        auto manager = co_await ManagerStep::begin(*state);
        if (manager.cancelled()) {
            kConnectionLog.error("Сессия с {} не состоялась: {}", from, core::connection::cancelled_error().to_string());
            continue;
        }
        auto prepared = prepare_capture(*manager, fps);
        if (!prepared) {
            kConnectionLog.error("Не удалось подготовить захват: {}", prepared.error());
            continue;
        }
        core::Result<void> streaming;
        try {
            streaming = co_await manager->start_streaming(from, password_hash, request->attempt);
        } catch (const boost::asio::multiple_exceptions&) {
            std::rethrow_exception(first_cause(std::current_exception()));
        }
        if (streaming) {
            kConnectionLog.info("Экран отдан {}", from);
        } else {
            kConnectionLog.error("Сессия с {} не состоялась: {}", from, streaming.error().to_string());
        }
    }
}

}  // namespace

Task<Outcome> go_online(AppState& state, const Arguments&) {
    auto credentials = co_await host_credentials(state);
    if (!credentials) co_return failure(std::move(credentials.error()));

    std::shared_ptr<core::network::SignalingClient> client;
    {
        auto manager = co_await ManagerStep::begin(state);
        // A client already there is kept, connected or not.
        if (!manager->signaling) {
            // An unreachable server is retried in the background; the page shows it offline meanwhile.
            auto registered = co_await manager->connect_signaling(std::move(credentials->own_id), true);
            if (!registered) co_return failure(registered.error().to_string());
        }
        client = manager->signaling;
    }
    if (!client) co_return failure("Сигналинг не поднялся");

    {
        auto status = co_await state.signaling_status.lock();
        *status = client->online();
    }
    {
        auto slot = co_await state.listener_task.lock();
        if (auto earlier = std::exchange(*slot, std::nullopt)) earlier->abort();
    }
    auto listener = core::runtime::TaskHandle::spawn(
        listen(std::move(credentials->password_hash), client, state.weak_from_this(), state.fps.load()));
    {
        // Another go_online may have stored its listener meanwhile: one runs.
        auto slot = co_await state.listener_task.lock();
        if (auto other = std::exchange(*slot, std::move(listener))) other->abort();
    }
    kConnectionLog.info("Режим ожидания включён");
    co_return Value(nlohmann::json("Online"));
}

Task<Outcome> go_offline(AppState& state, const Arguments&) {
    {
        auto slot = co_await state.listener_task.lock();
        if (auto task = std::exchange(*slot, std::nullopt)) {
            task->abort();
            kConnectionLog.info("Режим ожидания выключен");
        }
    }
    co_return Value(nlohmann::json(nullptr));
}

Task<Outcome> is_listening(AppState& state, const Arguments&) {
    bool running = false;
    {
        auto slot = co_await state.listener_task.lock();
        running = *slot && !(*slot)->is_finished();
    }
    co_return Value(nlohmann::json(running));
}

Task<Outcome> signaling_online(AppState& state, const Arguments&) {
    bool online = false;
    {
        auto status = co_await state.signaling_status.lock();
        if (*status) online = (*status)->borrow();
    }
    co_return Value(nlohmann::json(online));
}

}  // namespace remote_desktop_app::commands
