#include "shell/bridge.hpp"

#include "json/strict_reader.hpp"
#include "shell/settings.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <utility>

namespace remote_desktop_app::shell {

namespace core = remote_desktop_core;
using commands::failure;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

BridgeReply to_reply(commands::Outcome outcome) {
    if (!outcome) return {400, "text/plain; charset=utf-8", bytes_of(outcome.error())};
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*outcome)) {
        return {200, "application/octet-stream", std::move(*bytes)};
    }
    const auto& value = std::get<nlohmann::json>(*outcome);
    return {200, "application/json", bytes_of(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
}

std::optional<std::string> command_name(std::string_view path) {
    if (!path.starts_with(settings::kBridgePrefix)) return std::nullopt;
    path.remove_prefix(settings::kBridgePrefix.size());
    std::string name;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            name.push_back(path[i]);
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        const int hi = hex_digit(path[i + 1]);
        const int lo = hex_digit(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        name.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return name;
}

std::expected<core::json::Node, std::string> read_arguments(std::string_view name, std::span<const std::uint8_t> body) {
    if (body.size() > kMaxCallBody) {
        return std::unexpected(fmt::format("Command {} refused: its arguments are larger than 1 MiB", name));
    }
    if (!core::text::is_valid_utf8(body)) {
        return std::unexpected(fmt::format("Command {} refused: its arguments are not UTF-8", name));
    }
    auto args = core::json::parse({reinterpret_cast<const char*>(body.data()), body.size()});
    if (!args || args->kind() != core::json::Node::Kind::Object) {
        return std::unexpected(fmt::format("Command {} refused: its arguments are not a JSON object", name));
    }
    return std::move(*args);
}

void deliver_call(const Dispatcher& dispatcher, const AccessList& access, std::string name,
                  std::expected<core::json::Node, std::string> args, commands::Responder responder) {
    if (!args) {
        responder.answer(failure(std::move(args.error())));
        return;
    }
    if (name.starts_with(kPluginPrefix)) {
        // The caller was checked before: the window "main" on our own page.
        const bool allowed = access.allows(name, settings::kWindowLabel, settings::kWindowLabel, true);
        responder.answer(failure(allowed ? fmt::format("Command {} not found", name)
                                         : fmt::format("Command {} not allowed by ACL", name)));
        return;
    }
    commands::Call call{name, std::move(*args), std::move(responder)};
    if (!dispatcher(call)) call.responder.answer(failure(fmt::format("Command {} not found", name)));
}

void route_call(const Dispatcher& dispatcher, const AccessList& access, std::string name,
                std::span<const std::uint8_t> body, commands::Responder responder) {
    auto args = read_arguments(name, body);
    deliver_call(dispatcher, access, std::move(name), std::move(args), std::move(responder));
}

}  // namespace remote_desktop_app::shell
