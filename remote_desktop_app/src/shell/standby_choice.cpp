/*
 * Wraps the command dispatcher so a page reload after a crash cannot undo the user's stand-by
 * choice. Every successful go_online or go_offline records the chosen state in shared atomics.
 * After page_reloaded, the next go_online is refused if the user last chose off. All copies of the
 * guard share one State with the StandbyChoice that made them.
 */
#include "shell/standby_choice.hpp"

#include <string>
#include <utility>

namespace remote_desktop_app::shell {

namespace {

// The same answer channel, noting a success on the way.
commands::Responder noting(commands::Responder original, std::shared_ptr<std::atomic<bool>> wanted, bool value) {
    // The original responder is moved into shared storage that the new callback captures. It
    // records the value only on a successful outcome, then passes the outcome on unchanged.
    auto held = std::make_shared<commands::Responder>(std::move(original));
    std::string name = held->command();
    return commands::Responder(std::move(name), [held, wanted = std::move(wanted), value](commands::Outcome outcome) {
        if (outcome) wanted->store(value);
        held->answer(std::move(outcome));
    });
}

}  // namespace

Dispatcher StandbyChoice::guard(Dispatcher inner) const {
    return [state = state_, inner = std::move(inner)](commands::Call& call) {
        const bool online = call.name == commands::kGoOnline;
        if (!online && call.name != commands::kGoOffline) return inner(call);
        // Only a go_online clears the reloaded flag, whatever wanted holds. So a go_offline after
        // a reload leaves the check armed for the next go_online. When refused, inner is never
        // called and the call counts as handled.
        if (online && state->reloaded.exchange(false) && !state->wanted.load()) {
            call.responder.answer(commands::failure(std::string(kStandbyLeftOff)));
            return true;
        }
        // Aliasing: the flag lives as long as the state.
        std::shared_ptr<std::atomic<bool>> wanted(state, &state->wanted);
        auto original = std::move(call.responder);
        call.responder = noting(std::move(original), std::move(wanted), online);
        return inner(call);
    };
}

void StandbyChoice::page_reloaded() const { state_->reloaded.store(true); }

}  // namespace remote_desktop_app::shell
