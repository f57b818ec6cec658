#include "connection/session_id.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

namespace remote_desktop_core::connection::id {

namespace {

std::uint32_t secure_u32() {
    std::uint32_t value = 0;
    // OpenSSL keeps a DRBG per thread, seeded from the operating system.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        // No secure randomness left: an identity number must not be guessable.
        std::abort();
    }
    return value;
}

}  // namespace

SessionId SessionId::random() {
    // Draws at or above the largest multiple of kCount below 2^32 would favour
    // the low values; they are drawn again.
    constexpr std::uint64_t kRange = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    constexpr std::uint64_t kLimit = kRange - kRange % kCount;
    for (;;) {
        const std::uint32_t draw = secure_u32();
        if (draw < kLimit) return SessionId(draw % kCount);
    }
}

std::optional<SessionId> SessionId::parse(std::string_view text) {
    std::uint32_t value = 0;
    int digits = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') continue;
        if (++digits > 9) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (digits != 9) return std::nullopt;
    return SessionId(value);
}

std::string SessionId::to_string() const {
    return fmt::format("{:03}-{:03}-{:03}", value_ / 1'000'000, value_ / 1'000 % 1'000, value_ % 1'000);
}

}  // namespace remote_desktop_core::connection::id
