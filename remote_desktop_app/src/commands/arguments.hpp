#pragma once

#include "input/events.hpp"
#include "json/strict_reader.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;

// Reads one call's arguments by key. Every failure is the argument error
// "invalid args `<key>` for command `<command>`: <reason>".
class Arguments {
public:
    // `args` is the call's JSON object; it must outlive the readers' use.
    Arguments(std::string_view command, const core::json::Node& args) : command_(command), args_(args) {}

    std::string_view command() const { return command_; }
    // Whether the call carries `key` at all (for arguments that may be left out).
    bool has(std::string_view key) const;

    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
    std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
    // An input event in its JSON form.
    std::expected<core::input::InputEvent, std::string> event(std::string_view key) const;

private:
    std::expected<const core::json::Node*, std::string> find(std::string_view key) const;
    std::string error(std::string_view key, std::string_view reason) const;

    std::string command_;
    const core::json::Node& args_;
};

}  // namespace remote_desktop_app::commands
