/*
 * Turns a command outcome into a status, content type and body, and routes each bridge call either
 * to the access-list check or to the dispatcher. route_call parses the body first and hands the
 * result to deliver_call, which answers through the responder on every path.
 */
#include "shell/bridge.hpp"

#include "shell/settings.hpp"

#include <fmt/format.h>

#include <utility>

namespace remote_desktop_app::shell {

namespace core = remote_desktop_core;
using commands::failure;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

BridgeReply to_reply(commands::Outcome outcome) {
    if (!outcome) {
        const int status = outcome.error().session_gone ? 410 : 400;
        return {status, "text/plain; charset=utf-8", bytes_of(outcome.error().text)};
    }
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*outcome)) {
        return {200, "application/octet-stream", std::move(*bytes)};
    }
    const auto& value = std::get<nlohmann::json>(*outcome);
    // Compact output with non-ASCII text kept as UTF-8; invalid UTF-8 inside a string is replaced
    // instead of making dump throw.
    return {200, "application/json", bytes_of(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
}

void deliver_call(const Dispatcher& dispatcher, const AccessList& access, std::string name,
                  std::expected<core::json::Node, std::string> args, commands::Responder responder) {
    if (!args) {
        responder.answer(failure(std::move(args.error())));
        return;
    }
    // A "plugin:" name never reaches the dispatcher; the access list only chooses between the two
    // refusal texts.
    if (name.starts_with(kPluginPrefix)) {
        // The caller was checked before: the window "main" on our own page.
        const bool allowed = access.allows(name, settings::kWindowLabel, settings::kWindowLabel, true);
        responder.answer(failure(allowed ? fmt::format("Command {} not found", name)
                                         : fmt::format("Command {} not allowed by ACL", name)));
        return;
    }
    // The responder moves into the call, so the not-found answer below has to go through
    // call.responder.
    commands::Call call{name, std::move(*args), std::move(responder)};
    if (!dispatcher(call)) call.responder.answer(failure(fmt::format("Command {} not found", name)));
}

void route_call(const Dispatcher& dispatcher, const AccessList& access, std::string name,
                std::span<const std::uint8_t> body, commands::Responder responder) {
    auto args = read_arguments(name, body);
    deliver_call(dispatcher, access, std::move(name), std::move(args), std::move(responder));
}

}  // namespace remote_desktop_app::shell
