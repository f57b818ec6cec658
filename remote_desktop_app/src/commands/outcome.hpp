#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace remote_desktop_app::commands {

// A command's success: a JSON value, or raw bytes handed to the page as they are.
using Value = std::variant<nlohmann::json, std::vector<std::uint8_t>>;
// What a call is answered with; the error side is the failure text.
using Outcome = std::expected<Value, std::string>;

inline Outcome failure(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace remote_desktop_app::commands
