#pragma once

#include "commands/dispatcher.hpp"
#include "commands/responder.hpp"
#include "shell/access_list.hpp"
#include "shell/bridge_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The command bridge without the window: what a POST to /__ipc/<name> does.
namespace remote_desktop_app::shell {

// Takes a call of an application command; false leaves it unanswered.
using Dispatcher = std::function<bool(commands::Call&)>;

struct BridgeReply {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
};

// How an answer goes back: JSON, raw bytes (moved, not copied), or a
// failure text (status 400; 410 when the session the call was meant for is
// gone).
BridgeReply to_reply(commands::Outcome outcome);

// Hands checked arguments on: "plugin:" names go through the access list (we
// offer no such group, so a granted key is not found); every other name goes
// to the dispatcher. A refusal text is the answer. Answers exactly once.
void deliver_call(const Dispatcher& dispatcher, const AccessList& access, std::string name,
                  std::expected<remote_desktop_core::json::Node, std::string> args, commands::Responder responder);

// Both steps at once. Routes one call from the window "main" on our own page: a body that is not
// a JSON object of at most 1 MiB in UTF-8 is refused; "plugin:" names go
// through the access list (we offer no such group, so a granted key is not
// found); every other name goes to the dispatcher. Answers exactly once.
void route_call(const Dispatcher& dispatcher, const AccessList& access, std::string name,
                std::span<const std::uint8_t> body, commands::Responder responder);

}  // namespace remote_desktop_app::shell
