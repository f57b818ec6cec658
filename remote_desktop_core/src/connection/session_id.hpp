#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace remote_desktop_core::connection::id {

// The identity number of an installation: 0 to 999,999,999, shown as
// "004-512-078".
class SessionId {
public:
    static constexpr std::uint32_t kCount = 1'000'000'000;

    constexpr SessionId() = default;
    constexpr explicit SessionId(std::uint32_t value) : value_(value) {}

    // Uniform over all kCount values, from the per-thread secure generator.
    static SessionId random();

    // Keeps only the ASCII digits; exactly nine of them make a number.
    static std::optional<SessionId> parse(std::string_view text);

    std::string to_string() const;

    constexpr std::uint32_t value() const { return value_; }
    constexpr auto operator<=>(const SessionId&) const = default;

private:
    std::uint32_t value_ = 0;
};

}  // namespace remote_desktop_core::connection::id

namespace remote_desktop_core::connection {
using id::SessionId;
}  // namespace remote_desktop_core::connection
