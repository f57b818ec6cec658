/*
 * Converts signaling messages to and from JSON text, and reads two facts from a parsed message.
 * `to_json` writes an ordered four-key object with null for each absent part. `from_json` parses
 * strictly and accepts two shapes: an object whose unknown top-level members are skipped, or a
 * four-element array in key order. Both shapes end in `build`, which turns each node into a field.
 * `reason_of` and `is_forged` only inspect a message that already exists.
 */
#include "network/signaling_message.hpp"

#include "json/strict_reader.hpp"

#include <array>

namespace remote_desktop_core::network {
namespace {

using json::Node;

// The order here is both the positional order of the array form and the set of known object
// members; `kExpected` names the shape in error texts.
constexpr std::array<std::string_view, 4> kKeys = {"type", "from", "to", "payload"};
constexpr std::string_view kExpected = "struct SignalingMessage";

// A missing member and an explicit null both give no value; anything else must be a string, or the
// reader's error is passed on unchanged.
std::expected<std::optional<std::string>, std::string> optional_text(const Node* node) {
    if (node == nullptr || node->kind() == Node::Kind::Null) return std::nullopt;
    auto text = json::as_string(*node);
    if (!text) return std::unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
}

// The payload may be any JSON kind; only missing or null means no payload.
std::optional<nlohmann::json> optional_value(const Node* node) {
    if (node == nullptr || node->kind() == Node::Kind::Null) return std::nullopt;
    return node->to_json();
}

// `type` is dereferenced without a check, so callers must pass a real node: an array element or
// the result of `require`.
std::expected<SignalingMessage, std::string> build(const Node* type, const Node* from, const Node* to,
                                                   const Node* payload) {
    SignalingMessage m;
    auto t = json::as_string(*type);
    if (!t) return std::unexpected(std::move(t).error());
    m.type = std::move(*t);
    auto f = optional_text(from);
    if (!f) return std::unexpected(std::move(f).error());
    m.from = std::move(*f);
    auto r = optional_text(to);
    if (!r) return std::unexpected(std::move(r).error());
    m.to = std::move(*r);
    m.payload = optional_value(payload);
    return m;
}

}  // namespace

// `ordered_json` keeps insertion order, so an empty message dumps as
// {"type":"","from":null,"to":null,"payload":null} with no whitespace.
std::expected<std::string, std::string> SignalingMessage::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = type;
    out["from"] = from ? nlohmann::ordered_json(*from) : nlohmann::ordered_json(nullptr);
    out["to"] = to ? nlohmann::ordered_json(*to) : nlohmann::ordered_json(nullptr);
    out["payload"] = payload ? nlohmann::ordered_json(*payload) : nlohmann::ordered_json(nullptr);
    // `dump` throws on a string that is not valid UTF-8; the exception text becomes the error.
    try {
        return out.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<SignalingMessage, std::string> SignalingMessage::from_json(std::string_view text) {
    // Unknown members of the message object are skipped whatever they hold.
    const json::SkipRule skip = [](std::size_t depth, std::string_view key) {
        // Only keys directly in the root object are judged, so members nested inside the payload
        // are always kept.
        return depth == 1 && std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end();
    };
    auto root = json::parse(text, skip);
    if (!root) return std::unexpected(std::move(root).error());

    // Array form is positional: ["offer","a",null,{}] gives type "offer", from "a", no `to`, and
    // an empty-object payload. Any other length fails with a position at the array's end.
    if (root->kind() == Node::Kind::Array) {
        const auto& items = root->items();
        if (items.size() != kKeys.size()) {
            return std::unexpected(json::error_at("invalid length " + std::to_string(items.size()) + ", expected " +
                                                      std::string(kExpected) + " with 4 elements",
                                                  root->end()));
        }
        return build(&items[0], &items[1], &items[2], &items[3]);
    }

    // Object form: members are checked against `kKeys`, and only "type" is required.
    auto fields = json::ObjectFields::read(*root, kKeys, kExpected);
    if (!fields) return std::unexpected(std::move(fields).error());
    auto type = fields->require("type");
    if (!type) return std::unexpected(std::move(type).error());
    return build(*type, fields->get("from"), fields->get("to"), fields->get("payload"));
}

// Falls back when the payload is not an object, has no "reason", or holds a non-string reason such
// as {"reason":5}.
std::string reason_of(const SignalingMessage& message) {
    if (message.payload && message.payload->is_object()) {
        const auto it = message.payload->find("reason");
        if (it != message.payload->end() && it->is_string()) return it->get<std::string>();
    }
    return "причина не указана";
}

// Any other type is never flagged, whether or not it carries `from`.
bool is_forged(const SignalingMessage& message) {
    return message.from && (message.type == "error" || message.type == "ice-config");
}

}  // namespace remote_desktop_core::network
