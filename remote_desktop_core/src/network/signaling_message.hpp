#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace remote_desktop_core::network {

// One message between a client and the signaling server; identity numbers
// are opaque text here.
struct SignalingMessage {
    std::string type;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<nlohmann::json> payload;

    // Compact JSON with all four keys in order, null for what is absent. Fails
    // only on text that is not valid UTF-8.
    std::expected<std::string, std::string> to_json() const;
    // Strict reading; the error describes the fault and ends with its position.
    static std::expected<SignalingMessage, std::string> from_json(std::string_view text);

    bool operator==(const SignalingMessage&) const = default;
};

// The refusal text of an "error" message, or "причина не указана".
std::string reason_of(const SignalingMessage& message);

// "error" and "ice-config" are the server's own, which carry no "from"; with
// one, a peer wrote it and the server passed it on.
bool is_forged(const SignalingMessage& message);

}  // namespace remote_desktop_core::network
