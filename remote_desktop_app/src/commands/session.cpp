#include "commands/session.hpp"

#include "commands/connection_log.hpp"

#include <optional>
#include <utility>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::runtime::Task;

Task<Outcome> send_input(AppState& state, const Arguments& args) {
    auto event = args.event("event");
    if (!event) co_return failure(std::move(event.error()));
    // The event itself is never logged.
    auto manager = co_await state.manager->lock();
    manager->begin_step();
    auto sent = co_await manager->send_input(std::move(*event));
    if (!sent) co_return failure(sent.error().to_string());
    co_return Value(nlohmann::json(nullptr));
}

Task<Outcome> disconnect(AppState& state, const Arguments&) {
    // Before asking for the lock: a step that holds it while it waits for
    // the partner ends and lets go.
    state.cancel->notify_waiters();
    auto manager = co_await state.manager->lock();
    manager->begin_step();
    co_await manager->disconnect();
    {
        auto slot = co_await state.view_task.lock();
        if (auto task = std::exchange(*slot, std::nullopt)) task->abort();
    }
    {
        auto slot = co_await state.latest_frame.lock();
        slot->reset();
    }
    kConnectionLog.info("Отключено");
    co_return Value(nlohmann::json(nullptr));
}

}  // namespace remote_desktop_app::commands
