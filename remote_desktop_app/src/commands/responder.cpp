/*
 * Implements the one-shot answer channel. The call's state sits behind a unique_ptr, so moving a
 * responder only hands that state on, and an atomic flag lets only the first answer through. With
 * a GLib context, delivery is posted to that context's thread; without one it runs inline.
 * Destroying an unanswered responder logs an error and answers the internal-error text.
 */
#include "commands/responder.hpp"

#include "commands/commands_log.hpp"
#include "commands/main_thread.hpp"
#include "log/log.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <atomic>
#include <utility>

namespace remote_desktop_app::commands {

std::string internal_error(std::string_view command) {
    return fmt::format("Внутренняя ошибка команды {}", command);
}

struct Responder::State {
    std::string command;
    Deliver deliver;
    GMainContext* context = nullptr;
    std::atomic<bool> answered{false};

    ~State() {
        if (context != nullptr) g_main_context_unref(context);
    }
};

Responder::Responder(std::string command, Deliver deliver, GMainContext* context)
    : state_(std::make_unique<State>()) {
    state_->command = std::move(command);
    state_->deliver = std::move(deliver);
    if (context != nullptr) state_->context = g_main_context_ref(context);
}

Responder::Responder(Responder&&) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The old state goes to a temporary that dies at the end of this block, so an unanswered
        // call it held still gets its internal-error answer.
        Responder dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Responder::~Responder() {
    if (state_ && !state_->answered.load()) {
        kCommandsLog.error("Команда {} завершилась без ответа", state_->command);
        answer(failure(internal_error(state_->command)));
    }
}

void Responder::answer(Outcome outcome) {
    // exchange checks and marks in one atomic step, so two threads answering at once deliver only
    // once; a moved-from responder ignores answers.
    if (!state_ || state_->answered.exchange(true)) return;
    if (state_->context == nullptr) {
        state_->deliver(std::move(outcome));
        return;
    }
    // deliver is copied into the posted task, so delivery does not need this responder to outlive
    // the post.
    post_to_main(state_->context, [deliver = state_->deliver, outcome = std::move(outcome)]() mutable {
        deliver(std::move(outcome));
    });
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

// Requires a responder that still owns its state, not one moved from.
const std::string& Responder::command() const { return state_->command; }

}  // namespace remote_desktop_app::commands
