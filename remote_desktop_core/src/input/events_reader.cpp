/*
 * Reads input events strictly from JSON, either from text or from an already parsed node.
 * stamped_from_json parses the text with a skip rule from IgnoredMembers. read_event then finds
 * the kind from the first member's key, and read_record_of dispatches to read_record, which fills
 * the struct through the Fields table of that kind. Last, made_at looks for the creation time in
 * the record. Errors keep a fixed message shape, with the position that json::error_at adds.
 */
#include "input/events.hpp"

#include "json/strict_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace remote_desktop_core::input {

namespace {

using json::Node;

template <class T>
using Read = std::expected<T, std::string>;

// Index i is alternative i of InputEvent::Kind; read_record_of and IgnoredMembers (4 and 5 for key
// events) depend on this order.
constexpr std::array<std::string_view, 7> kKinds = {"MouseMove", "MouseDown", "MouseUp",     "MouseWheel",
                                                     "KeyDown",   "KeyUp",     "ClipboardSet"};
// Same order as MouseButton::Value, so an index converts straight to the button.
constexpr std::array<std::string_view, 3> kButtons = {"Left", "Middle", "Right"};
constexpr std::array<std::string_view, 4> kModifierFields = {"ctrl", "alt", "shift", "meta"};

// The text reader accepts a record as an array of its field values; the
// value reader does not.
enum class Form { Text, Value };

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
    // Linear search; the index returned is that of the first match.
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names.begin());
}

template <std::size_t N>
std::string unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
    std::string list;
    // Worked: "Foo" against kButtons gives "unknown variant `Foo`, expected one of `Left`,
    // `Middle`, `Right`".
    for (const auto n : names) list += (list.empty() ? "`" : ", `") + std::string(n) + "`";
    return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

const std::string kSingleKey = "invalid value: map, expected map with a single key";

template <class T>
Read<void> store(T& out, Read<T> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
}

// Field names and the readers of their values, for each record.
template <class T>
struct Fields;

template <>
struct Fields<InputEvent::MouseMove> {
    // Index i of names selects the member to read: here 0 is x and 1 is y.
    static constexpr std::array<std::string_view, 2> names = {"x", "y"};
    static Read<void> read(InputEvent::MouseMove& e, std::size_t i, const Node& n) {
        return store(i == 0 ? e.x : e.y, json::as_integer<std::int32_t>(n));
    }
};

template <class T>
struct ButtonFields {
    static constexpr std::array<std::string_view, 3> names = {"button", "x", "y"};
    static Read<void> read(T& e, std::size_t i, const Node& n) {
        if (i == 0) return store(e.button, MouseButton::from_json(n));
        return store(i == 1 ? e.x : e.y, json::as_integer<std::int32_t>(n));
    }
};
template <>
struct Fields<InputEvent::MouseDown> : ButtonFields<InputEvent::MouseDown> {};
template <>
struct Fields<InputEvent::MouseUp> : ButtonFields<InputEvent::MouseUp> {};

template <>
struct Fields<InputEvent::MouseWheel> {
    static constexpr std::array<std::string_view, 1> names = {"delta"};
    static Read<void> read(InputEvent::MouseWheel& e, std::size_t, const Node& n) {
        return store(e.delta, json::as_integer<std::int32_t>(n));
    }
};

template <class T>
struct KeyFields {
    static constexpr std::array<std::string_view, 2> names = {"key", "modifiers"};
    static Read<void> read(T& e, std::size_t i, const Node& n) {
        if (i == 0) return store(e.key, json::as_string(n));
        return store(e.modifiers, Modifiers::from_json(n));
    }
};
template <>
struct Fields<InputEvent::KeyDown> : KeyFields<InputEvent::KeyDown> {};
template <>
struct Fields<InputEvent::KeyUp> : KeyFields<InputEvent::KeyUp> {};

template <>
struct Fields<InputEvent::ClipboardSet> {
    static constexpr std::array<std::string_view, 1> names = {"text"};
    static Read<void> read(InputEvent::ClipboardSet& e, std::size_t, const Node& n) {
        return store(e.text, json::as_string(n));
    }
};

template <>
struct Fields<Modifiers> {
    static constexpr std::array<std::string_view, 4> names = kModifierFields;
    static Read<void> read(Modifiers& m, std::size_t i, const Node& n) {
        // Pointers in the same order as kModifierFields, so the name's index picks the member.
        bool* const members[] = {&m.ctrl, &m.alt, &m.shift, &m.meta};
        return store(*members[i], json::as_bool(n));
    }
};

// A record from an object (members in any order, unknown ones ignored, each
// field once and all present) or, where allowed, from an array of the field
// values in order. Values are read in text order, missing fields are looked
// for afterwards in field order.
template <class T>
Read<T> read_record(const Node& node, bool array_allowed, std::string_view expected) {
    using F = Fields<T>;
    constexpr std::size_t n = F::names.size();
    T out{};
    if (node.kind() == Node::Kind::Object) {
        // One flag per field; unknown keys get no flag, so they neither count toward presence nor
        // collide as duplicates.
        std::array<bool, n> seen{};
        for (const auto& member : node.members()) {
            const auto i = index_of(F::names, member.key);
            if (!i) continue;
            // The second occurrence is reported at its own key, even when both values are valid.
            if (seen[*i]) return std::unexpected(json::error_at(fmt::format("duplicate field `{}`", member.key), member.key_end));
            seen[*i] = true;
            if (auto r = F::read(out, *i, member.value); !r) return std::unexpected(std::move(r.error()));
        }
        // Runs only after every present value was read, so a bad value is reported before a
        // missing field.
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i]) {
                return std::unexpected(json::error_at(fmt::format("missing field `{}`", F::names[i]), node.end()));
            }
        }
        return out;
    }
    if (node.kind() == Node::Kind::Array && array_allowed) {
        const auto& items = node.items();
        // Reads the items that fit before the length check, so a bad item is reported ahead of a
        // wrong count. Worked: [5] for MouseMove reads x = 5, then fails with "invalid length 1,
        // expected struct variant InputEvent::MouseMove with 2 elements".
        for (std::size_t i = 0; i < std::min(n, items.size()); ++i) {
            if (auto r = F::read(out, i, items[i]); !r) return std::unexpected(std::move(r.error()));
        }
        if (items.size() != n) {
            return std::unexpected(json::error_at(
                fmt::format("invalid length {}, expected {} with {} element{}", items.size(), expected, n, n == 1 ? "" : "s"),
                node.end()));
        }
        return out;
    }
    // Covers any other JSON type, and an array where arrays are not allowed.
    return std::unexpected(json::invalid_type(node, expected));
}

template <class T>
Read<InputEvent> read_kind(std::size_t kind, const Node& record, Form form) {
    // For example "struct variant InputEvent::KeyDown" for kind 4; the same wording serves the
    // invalid-type and invalid-length messages.
    const std::string expected = fmt::format("struct variant InputEvent::{}", kKinds[kind]);
    auto r = read_record<T>(record, form == Form::Text, expected);
    if (!r) return std::unexpected(std::move(r.error()));
    return InputEvent{std::move(*r)};
}

Read<InputEvent> read_record_of(std::size_t kind, const Node& record, Form form) {
    // `kind` comes from index_of over kKinds, so it is 0..6, and the default stands for 6,
    // ClipboardSet.
    switch (kind) {
        case 0: return read_kind<InputEvent::MouseMove>(kind, record, form);
        case 1: return read_kind<InputEvent::MouseDown>(kind, record, form);
        case 2: return read_kind<InputEvent::MouseUp>(kind, record, form);
        case 3: return read_kind<InputEvent::MouseWheel>(kind, record, form);
        case 4: return read_kind<InputEvent::KeyDown>(kind, record, form);
        case 5: return read_kind<InputEvent::KeyUp>(kind, record, form);
        default: return read_kind<InputEvent::ClipboardSet>(kind, record, form);
    }
}

Read<InputEvent> read_event(const Node& node, Form form) {
    if (node.kind() == Node::Kind::String) {
        // A kind name alone: every kind has fields, so none can stand bare.
        const auto name = node.scalar().get<std::string>();
        const auto kind = index_of(kKinds, name);
        if (!kind) return std::unexpected(json::error_at(unknown_variant(name, kKinds), node.end()));
        return std::unexpected(json::error_at(
            fmt::format("invalid type: unit variant, expected struct variant InputEvent::{}", kKinds[*kind]), node.end()));
    }
    if (node.kind() != Node::Kind::Object) return std::unexpected(json::invalid_type(node, "string or map"));
    const auto& members = node.members();
    // Text form lets members past the first through here but reports them below; value form
    // rejects them at once, before reading any record.
    if (members.empty() || (form == Form::Value && members.size() != 1)) {
        return std::unexpected(json::error_at(kSingleKey, node.end()));
    }
    const auto& first = members.front();
    const auto kind = index_of(kKinds, first.key);
    if (!kind) return std::unexpected(json::error_at(unknown_variant(first.key, kKinds), first.key_end));
    // In text form the first record is read before the extra members are checked, so the record's
    // own errors take precedence.
    auto event = read_record_of(*kind, first.value, form);
    if (!event) return event;
    // Reported at the end of the second key.
    if (members.size() > 1) return std::unexpected(json::error_at(kSingleKey, members[1].key_end));
    return event;
}

// While the text is parsed: the values of members that the reader ignores
// (unknown fields of a record or of the modifiers) are skipped unkept, so
// that, whatever they hold, they cannot exhaust the nesting limit.
class IgnoredMembers {
public:
    // The parser's skip rule: called for each object key with its nesting depth, and true means
    // the value is skipped unkept. Depth 1 is the event object, 2 the record and 3 an object
    // inside the record.
    bool operator()(std::size_t depth, std::string_view key) {
        if (depth == 1) {
            // Only the first top-level key decides the kind, as in read_event; top-level values
            // are never skipped, so read_event can still report them.
            if (!kind_seen_) kind_ = index_of(kKinds, key);
            kind_seen_ = true;
            return false;
        }
        // With an unknown kind nothing is skipped; read_event rejects the event anyway.
        if (!kind_) return false;
        if (depth == 2) {
            record_key_ = std::string(key);
            // The time field is kept so that made_at can read it after the parse.
            return !is_field(*kind_, key) && key != InputEvent::kMadeAtField;
        }
        // An object inside the record: the modifiers of a key event (an object
        // record names it, an array record has nothing else that may be one).
        const bool key_event = *kind_ == 4 || *kind_ == 5;
        // Inside the modifiers object only its four flags are kept; any other key's value is
        // skipped.
        if (depth == 3 && key_event && (record_key_.empty() || record_key_ == "modifiers")) {
            return !index_of(kModifierFields, key);
        }
        return false;
    }

private:
    // MouseDown and MouseUp share one name list, as do KeyDown and KeyUp.
    static bool is_field(std::size_t kind, std::string_view key) {
        switch (kind) {
            case 0: return index_of(Fields<InputEvent::MouseMove>::names, key).has_value();
            case 1:
            case 2: return index_of(Fields<InputEvent::MouseDown>::names, key).has_value();
            case 3: return index_of(Fields<InputEvent::MouseWheel>::names, key).has_value();
            case 4:
            case 5: return index_of(Fields<InputEvent::KeyDown>::names, key).has_value();
            default: return index_of(Fields<InputEvent::ClipboardSet>::names, key).has_value();
        }
    }

    bool kind_seen_ = false;
    std::optional<std::size_t> kind_;
    std::string record_key_;
};

}  // namespace

std::expected<MouseButton, std::string> MouseButton::from_json(const json::Node& node) {
    // Valid because kButtons follows the order of MouseButton::Value.
    const auto button = [](std::size_t i) { return MouseButton(static_cast<Value>(i)); };
    if (node.kind() == Node::Kind::String) {
        const auto name = node.scalar().get<std::string>();
        const auto i = index_of(kButtons, name);
        if (!i) return std::unexpected(json::error_at(unknown_variant(name, kButtons), node.end()));
        return button(*i);
    }
    if (node.kind() == Node::Kind::Object) {
        // {"Left":null}: the name as the only key of an object.
        const auto& members = node.members();
        if (members.size() != 1) return std::unexpected(json::error_at(kSingleKey, node.end()));
        const auto i = index_of(kButtons, members[0].key);
        if (!i) return std::unexpected(json::error_at(unknown_variant(members[0].key, kButtons), members[0].key_end));
        // The object form carries no data, so its only member must hold null.
        if (members[0].value.kind() != Node::Kind::Null) {
            return std::unexpected(json::invalid_type(members[0].value, "unit"));
        }
        return button(*i);
    }
    return std::unexpected(json::invalid_type(node, "string or map"));
}

std::expected<Modifiers, std::string> Modifiers::from_json(const json::Node& node) {
    // Arrays are allowed whatever the form of the enclosing event, so from_json_value also accepts
    // modifiers as four booleans.
    return read_record<Modifiers>(node, true, "struct Modifiers");
}

namespace {

// The time the event was made, when its record (an object) carries one.
std::optional<std::uint64_t> made_at(const Node& event) {
    // Runs only after read_event has accepted the document, so the document is an object with a
    // first member. An array record carries no time.
    const auto& record = event.members().front().value;
    if (record.kind() != Node::Kind::Object) return std::nullopt;
    for (const auto& member : record.members()) {
        if (member.key != InputEvent::kMadeAtField) continue;
        auto at = json::as_integer<std::uint64_t>(member.value);
        // A value that is not an unsigned integer is passed over and the search goes on; the first
        // readable value wins.
        if (at) return *at;
    }
    return std::nullopt;
}

}  // namespace

std::expected<InputEvent::Stamped, std::string> InputEvent::stamped_from_json(std::span<const std::uint8_t> bytes) {
    // A fresh IgnoredMembers for each call, since it keeps the kind and record key seen during
    // this parse. The lambda captures it by reference and is used only within the parse.
    IgnoredMembers ignored;
    const json::SkipRule skip = [&ignored](std::size_t depth, std::string_view key) { return ignored(depth, key); };
    const auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), skip);
    // A parse error is returned with the parser's own message.
    if (!doc) return std::unexpected(doc.error());
    auto event = read_event(*doc, Form::Text);
    if (!event) return std::unexpected(std::move(event.error()));
    return Stamped{std::move(*event), made_at(*doc)};
}

std::expected<InputEvent, std::string> InputEvent::from_json(std::span<const std::uint8_t> bytes) {
    // Reads the event with its time, then drops the time.
    auto stamped = stamped_from_json(bytes);
    if (!stamped) return std::unexpected(std::move(stamped.error()));
    return std::move(stamped->event);
}

std::expected<InputEvent, std::string> InputEvent::from_json(std::string_view text) {
    return from_json(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<InputEvent, std::string> InputEvent::from_json_value(const json::Node& value) {
    // No skip rule here, since the node is already parsed; the Value form rejects array records
    // and extra top-level members.
    return read_event(value, Form::Value);
}

}  // namespace remote_desktop_core::input
