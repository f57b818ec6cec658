/*
 * Writes input events as compact JSON. to_bytes visits the event's variant and builds the kind's
 * fields with the matching record overload. It then appends the optional creation time and places
 * the result under the kind's name as the object's only member. ordered_json keeps members in
 * insertion order, which fixes the field order of the output.
 */
#include "input/events.hpp"

#include <type_traits>

namespace remote_desktop_core::input {

std::string_view MouseButton::name() const {
    switch (value_) {
        case Left: return "Left";
        case Middle: return "Middle";
        case Right: return "Right";
    }
    // Reached only for a value outside the three enumerators.
    return "Left";
}

nlohmann::ordered_json Modifiers::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ctrl"] = ctrl;
    out["alt"] = alt;
    out["shift"] = shift;
    out["meta"] = meta;
    return out;
}

namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps the initializer-list order, so the fields come out in the order listed here.
Json record(const InputEvent::MouseMove& e) { return Json{{"x", e.x}, {"y", e.y}}; }
Json record(const InputEvent::MouseDown& e) {
    return Json{{"button", std::string(e.button.name())}, {"x", e.x}, {"y", e.y}};
}
Json record(const InputEvent::MouseUp& e) {
    return Json{{"button", std::string(e.button.name())}, {"x", e.x}, {"y", e.y}};
}
Json record(const InputEvent::MouseWheel& e) { return Json{{"delta", e.delta}}; }
Json record(const InputEvent::KeyDown& e) { return Json{{"key", e.key}, {"modifiers", e.modifiers.to_json()}}; }
Json record(const InputEvent::KeyUp& e) { return Json{{"key", e.key}, {"modifiers", e.modifiers.to_json()}}; }
Json record(const InputEvent::ClipboardSet& e) { return Json{{"text", e.text}}; }

// Resolved at compile time; every alternative of InputEvent::Kind has a branch, so each
// instantiation returns a name.
template <class T>
constexpr std::string_view kind_name() {
    if constexpr (std::is_same_v<T, InputEvent::MouseMove>) return "MouseMove";
    if constexpr (std::is_same_v<T, InputEvent::MouseDown>) return "MouseDown";
    if constexpr (std::is_same_v<T, InputEvent::MouseUp>) return "MouseUp";
    if constexpr (std::is_same_v<T, InputEvent::MouseWheel>) return "MouseWheel";
    if constexpr (std::is_same_v<T, InputEvent::KeyDown>) return "KeyDown";
    if constexpr (std::is_same_v<T, InputEvent::KeyUp>) return "KeyUp";
    if constexpr (std::is_same_v<T, InputEvent::ClipboardSet>) return "ClipboardSet";
}

}  // namespace

std::vector<std::uint8_t> InputEvent::to_bytes(std::optional<std::uint64_t> made_at) const {
    try {
        Json out = Json::object();
        std::visit(
            [&out, made_at](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                Json fields = record(e);
                // Added after the fields, so the time is always the record's last member.
                if (made_at) fields[std::string(kMadeAtField)] = *made_at;
                out[std::string(kind_name<T>())] = std::move(fields);
            },
            kind);
        // dump throws a json exception on strings that are not valid UTF-8, and the catch turns
        // that into an empty vector.
        const std::string text = out.dump();
        return {text.begin(), text.end()};
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

}  // namespace remote_desktop_core::input
