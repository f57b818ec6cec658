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
// A command's failure: the text the page shows, and whether it says that the
// session the call was meant for is gone (the page acts on that, not on the text).
struct Failure {
    std::string text;
    bool session_gone = false;
};
using Outcome = std::expected<Value, Failure>;

inline Outcome failure(std::string text) { return std::unexpected(Failure{std::move(text)}); }
inline Outcome session_gone(std::string text) { return std::unexpected(Failure{std::move(text), true}); }

}  // namespace remote_desktop_app::commands
