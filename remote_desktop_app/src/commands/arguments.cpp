/*
 * Reads named values out of one call's JSON argument object. Each typed reader looks up its key
 * through find and then converts the node, and every failure is wrapped by error() in text that
 * names both the key and the command. A missing key, arguments that are not an object, and a value
 * of the wrong type all come back as that same kind of argument error.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

#include <array>

namespace remote_desktop_app::commands {

std::string Arguments::error(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// The object is read with only this key listed as known, and "a map" names the expected kind in
// the reason. A missing key turns into a nested reason inside error()'s wrapper.
std::expected<const core::json::Node*, std::string> Arguments::find(std::string_view key) const {
    const std::array known{key};
    auto fields = core::json::ObjectFields::read(args_, known, "a map");
    if (!fields) return std::unexpected(error(key, fields.error()));
    const core::json::Node* node = fields->get(key);
    if (node == nullptr) return std::unexpected(error(key, fmt::format("command {} missing required key {}", command_, key)));
    return node;
}

// Returns false both when the key is absent and when the arguments cannot be read as an object; it
// never reports an error.
bool Arguments::has(std::string_view key) const {
    const std::array known{key};
    auto fields = core::json::ObjectFields::read(args_, known, "a map");
    return fields && fields->get(key) != nullptr;
}

// Each typed reader has the same shape: find, then convert, with any conversion error wrapped
// under the key.
std::expected<std::string, std::string> Arguments::string(std::string_view key) const {
    auto node = find(key);
    if (!node) return std::unexpected(node.error());
    auto value = core::json::as_string(**node);
    if (!value) return std::unexpected(error(key, value.error()));
    return std::move(*value);
}

std::expected<std::uint32_t, std::string> Arguments::u32(std::string_view key) const {
    auto node = find(key);
    if (!node) return std::unexpected(node.error());
    auto value = core::json::as_integer<std::uint32_t>(**node);
    if (!value) return std::unexpected(error(key, value.error()));
    return *value;
}

std::expected<std::uint64_t, std::string> Arguments::u64(std::string_view key) const {
    auto node = find(key);
    if (!node) return std::unexpected(node.error());
    auto value = core::json::as_integer<std::uint64_t>(**node);
    if (!value) return std::unexpected(error(key, value.error()));
    return *value;
}

// The event is built from the node's JSON form by InputEvent::from_json_value.
std::expected<core::input::InputEvent, std::string> Arguments::event(std::string_view key) const {
    auto node = find(key);
    if (!node) return std::unexpected(node.error());
    auto value = core::input::InputEvent::from_json_value(**node);
    if (!value) return std::unexpected(error(key, value.error()));
    return std::move(*value);
}

}  // namespace remote_desktop_app::commands
