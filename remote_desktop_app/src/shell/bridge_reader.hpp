#pragma once

#include "json/strict_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The command bridge's readers of what the page sends: the path and the
// body of a POST to /__ipc/<name>. Apart from the bridge, so they can be
// fuzzed without the window.
namespace remote_desktop_app::shell {

inline constexpr std::size_t kMaxCallBody = 1024 * 1024;

// The command name of a bridge path ("/__ipc/<percent-encoded name>"); none
// for another path or a bad escape.
std::optional<std::string> command_name(std::string_view path);

// The arguments of a call body: a JSON object of at most 1 MiB in UTF-8, or
// the text that refuses it.
std::expected<remote_desktop_core::json::Node, std::string> read_arguments(std::string_view name,
                                                                          std::span<const std::uint8_t> body);

}  // namespace remote_desktop_app::shell
