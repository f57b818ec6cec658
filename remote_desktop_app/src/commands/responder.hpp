#pragma once

#include "commands/outcome.hpp"

#include <functional>
#include <memory>
#include <string>

// GLib's main context, without pulling GLib's headers into every command.
using GMainContext = struct _GMainContext;

namespace remote_desktop_app::commands {

// The answer channel of one call. Answers exactly once: the first answer
// goes out, later ones are ignored, and a responder released unanswered
// answers an internal-error text, so the page's promise never hangs.
class Responder {
public:
    using Deliver = std::function<void(Outcome)>;

    // `deliver` runs on the thread that owns `context` (the GTK main thread);
    // with a null context it runs on the answering thread (tests).
    Responder(std::string command, Deliver deliver, GMainContext* context = nullptr);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void answer(Outcome outcome);
    bool answered() const;
    const std::string& command() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The text of a call that ended without an answer of its own.
std::string internal_error(std::string_view command);

}  // namespace remote_desktop_app::commands
