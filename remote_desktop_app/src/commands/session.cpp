#include "commands/session.hpp"

#include "commands/connection_log.hpp"
#include "commands/manager_step.hpp"

#include <optional>
#include <utility>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::runtime::Task;

Task<Outcome> send_input(AppState& state, const Arguments& args) {
    auto event = args.event("event");
    if (!event) co_return failure(std::move(event.error()));
    // The event is meant for the session current now; it is dropped if that
    // one is gone by the time the lock is ours. The event itself is never logged.
    const auto meant_for = state.live->current();
    auto manager = co_await ManagerStep::begin(state);
    if (state.live->current() != meant_for) {
        co_return failure(core::AppError::Connection(kNoSessionText).to_string());
    }
    auto sent = co_await manager->send_input(std::move(*event));
    if (!sent) co_return failure(sent.error().to_string());
    co_return Value(nlohmann::json(nullptr));
}

Task<Outcome> disconnect(AppState& state, const Arguments&) {
    // Before asking for the lock: a step that holds it while it waits for the
    // partner ends and lets go, and the live session ends at once, every part
    // of it, even while the lock is busy.
    state.cancel->notify_waiters();
    co_await state.live->end_now();
    auto manager = co_await ManagerStep::begin(state);
    co_await manager->disconnect();
    kConnectionLog.info("Отключено");
    co_return Value(nlohmann::json(nullptr));
}

}  // namespace remote_desktop_app::commands
