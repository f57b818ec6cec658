#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace remote_desktop_core::json {
class Node;
}

namespace remote_desktop_core::input {

// A mouse button; a class around the enumeration so that it can carry its reader.
class MouseButton {
public:
    enum Value : std::uint8_t { Left, Middle, Right };

    constexpr MouseButton(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "Left", "Middle" or "Right".
    std::string_view name() const;

    // A JSON string naming the button, or {"<name>":null}.
    static std::expected<MouseButton, std::string> from_json(const json::Node& node);

private:
    Value value_;
};

// The modifier keys held during a key event.
struct Modifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool meta = false;

    bool operator==(const Modifiers&) const = default;

    // {"ctrl":..,"alt":..,"shift":..,"meta":..} in this order.
    nlohmann::ordered_json to_json() const;

    // An object with the four members, or an array of four booleans.
    static std::expected<Modifiers, std::string> from_json(const json::Node& node);
};

// One remote input event. Its JSON form is an object with one member named
// after the kind, whose value holds the kind's fields.
struct InputEvent {
    struct MouseMove {
        std::int32_t x = 0;
        std::int32_t y = 0;
        bool operator==(const MouseMove&) const = default;
    };
    struct MouseDown {
        MouseButton button = MouseButton::Left;
        std::int32_t x = 0;
        std::int32_t y = 0;
        bool operator==(const MouseDown&) const = default;
    };
    struct MouseUp {
        MouseButton button = MouseButton::Left;
        std::int32_t x = 0;
        std::int32_t y = 0;
        bool operator==(const MouseUp&) const = default;
    };
    struct MouseWheel {
        std::int32_t delta = 0;
        bool operator==(const MouseWheel&) const = default;
    };
    struct KeyDown {
        std::string key;
        Modifiers modifiers;
        bool operator==(const KeyDown&) const = default;
    };
    struct KeyUp {
        std::string key;
        Modifiers modifiers;
        bool operator==(const KeyUp&) const = default;
    };
    struct ClipboardSet {
        std::string text;
        bool operator==(const ClipboardSet&) const = default;
    };

    using Kind = std::variant<MouseMove, MouseDown, MouseUp, MouseWheel, KeyDown, KeyUp, ClipboardSet>;
    Kind kind;

    bool operator==(const InputEvent&) const = default;

    // The wall-clock time the viewer made an event, milliseconds since the
    // epoch, travels as one more member of the record: a reader that does
    // not know it skips it, and an older viewer does not send it.
    static constexpr std::string_view kMadeAtField = "at";

    // Compact JSON, fields in declaration order, then the time it was made
    // when given; empty should the writer fail (text that is not UTF-8).
    std::vector<std::uint8_t> to_bytes(std::optional<std::uint64_t> made_at = std::nullopt) const;

    // Strict reading of JSON text; the error is the reader's message with its position.
    static std::expected<InputEvent, std::string> from_json(std::span<const std::uint8_t> bytes);
    static std::expected<InputEvent, std::string> from_json(std::string_view text);

    // As from_json, with the time the event was made when the record carries
    // one as an unsigned integer (anything else there is skipped).
    struct Stamped;
    static std::expected<Stamped, std::string> stamped_from_json(std::span<const std::uint8_t> bytes);

    // Reading of an already parsed value: the record must be an object and
    // the event object must have exactly one member.
    static std::expected<InputEvent, std::string> from_json_value(const json::Node& value);
};

struct InputEvent::Stamped {
    InputEvent event;
    std::optional<std::uint64_t> made_at;
};

}  // namespace remote_desktop_core::input
