#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A strict reader for JSON from outside: positions in every error, duplicate
// known keys refused, a nesting limit, nothing after the value.
namespace remote_desktop_core::json {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    bool operator==(const Position&) const = default;
};

class Node {
public:
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    struct Member;

    Kind kind() const { return kind_; }
    const nlohmann::json& scalar() const { return scalar_; }
    const std::vector<Member>& members() const { return members_; }
    const std::vector<Node>& items() const { return items_; }
    Position end() const { return end_; }
    nlohmann::json to_json() const;

private:
    friend class Builder;
    Kind kind_ = Kind::Null;
    nlohmann::json scalar_;
    std::vector<Member> members_;
    std::vector<Node> items_;
    Position end_;
};

struct Node::Member {
    std::string key;
    Position key_end;
    Node value;
};

// True skips the value of member `key` of an object at `depth` (root object = 1):
// it is neither kept nor counted against the nesting limit.
using SkipRule = std::function<bool(std::size_t depth, std::string_view key)>;

inline constexpr std::size_t kMaxDepth = 128;
// Values one document may keep (skipped ones do not count): about 10 MB of
// nodes, far above any message of the protocol.
inline constexpr std::size_t kMaxNodes = 100'000;

std::expected<Node, std::string> parse(std::string_view text, const SkipRule& skip = {},
                                       std::size_t max_nodes = kMaxNodes);

std::string error_at(std::string_view message, Position p);

// What a node is, in the words of the error texts: "integer `5`", "map", ...
std::string describe(const Node& node);
std::string invalid_type(const Node& node, std::string_view expected);

class ObjectFields {
public:
    static std::expected<ObjectFields, std::string> read(const Node& object, std::span<const std::string_view> known,
                                                         std::string_view expected);
    const Node* get(std::string_view name) const;
    std::expected<const Node*, std::string> require(std::string_view name) const;

private:
    const Node* object_ = nullptr;
    std::vector<std::pair<std::string_view, const Node*>> found_;
};

std::expected<std::string, std::string> as_string(const Node& node);
std::expected<bool, std::string> as_bool(const Node& node);
std::expected<double, std::string> as_f64(const Node& node);

template <class Int>
constexpr std::string_view integer_name() {
    if constexpr (std::same_as<Int, std::int8_t>) return "i8";
    else if constexpr (std::same_as<Int, std::int16_t>) return "i16";
    else if constexpr (std::same_as<Int, std::int32_t>) return "i32";
    else if constexpr (std::same_as<Int, std::int64_t>) return "i64";
    else if constexpr (std::same_as<Int, std::uint8_t>) return "u8";
    else if constexpr (std::same_as<Int, std::uint16_t>) return "u16";
    else if constexpr (std::same_as<Int, std::uint32_t>) return "u32";
    else return "u64";
}

template <class Int>
std::expected<Int, std::string> as_integer(const Node& node) {
    static_assert(std::is_integral_v<Int> && sizeof(Int) <= 8);
    if (node.kind() == Node::Kind::Unsigned) {
        const auto v = node.scalar().get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(v);
    } else if (node.kind() == Node::Kind::Integer) {
        const auto v = node.scalar().get<std::int64_t>();
        if constexpr (std::is_signed_v<Int>) {
            if (v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return static_cast<Int>(v);
        }
    } else {
        return std::unexpected(invalid_type(node, integer_name<Int>()));
    }
    return std::unexpected(
        error_at("invalid value: " + describe(node) + ", expected " + std::string(integer_name<Int>()), node.end()));
}

}  // namespace remote_desktop_core::json
