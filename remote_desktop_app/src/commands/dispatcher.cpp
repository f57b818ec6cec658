/*
 * Routes each call by name through the command table. A setting runs inline on the caller's
 * thread, while a body is spawned as a detached task whose wrapper turns any thrown exception into
 * a logged internal-error answer. In either case the call's responder is what answers the page.
 */
#include "commands/dispatcher.hpp"

#include "commands/commands_log.hpp"
#include "log/log.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;

namespace {

// The shared_ptr copy keeps the AppState alive for the task's whole run, and the moved Call keeps
// its responder in the coroutine frame. outcome stays empty only when the body threw.
core::runtime::Task<void> run_task(std::shared_ptr<AppState> state, Body body, Call call) {
    std::optional<Outcome> outcome;
    std::string crash;
    try {
        const Arguments args(call.name, call.args);
        outcome = co_await body(*state, args);
    } catch (const std::exception& e) {
        crash = e.what();
    } catch (...) {
        crash = "unknown exception";
    }
    if (outcome) {
        call.responder.answer(std::move(*outcome));
    } else {
        kCommandsLog.error("Команда {} упала: {}", call.name, crash);
        call.responder.answer(failure(internal_error(call.name)));
    }
}

}  // namespace

// The name must match exactly. When a body is found, the call is moved into its task, so the
// caller's Call is moved-from after a true return.
bool dispatch(const std::shared_ptr<AppState>& state, Call& call) {
    const auto commands = command_table();
    const auto found =
        std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == call.name; });
    if (found == commands.end()) return false;
    if (found->setting != nullptr) {
        found->setting(*state, call);
    } else {
        spawn_command(state, found->body, std::move(call));
    }
    return true;
}

void spawn_command(std::shared_ptr<AppState> state, Body body, Call call) {
    // Nothing keeps the handle: the task runs to its end even if the page is gone.
    core::runtime::TaskHandle::spawn(run_task(std::move(state), body, std::move(call)));
}

}  // namespace remote_desktop_app::commands
