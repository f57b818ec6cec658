#pragma once

#include "error/app_error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace remote_desktop_core::connection::auth {

// Fewest Unicode code points a password may have.
inline constexpr std::size_t kMinPasswordLength = 6;

// Settings for new hashes.
inline constexpr std::uint32_t kMemoryCostKib = 19456;
inline constexpr std::uint32_t kTimeCost = 2;
inline constexpr std::uint32_t kParallelism = 1;
inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kOutputLength = 32;

// The most a stored hash may ask of one verification; more is a damaged hash
// (each try would hold the blocking pool for minutes or allocate gigabytes).
inline constexpr std::uint32_t kMaxMemoryCostKib = 256u << 10;  // 256 MiB
inline constexpr std::uint32_t kMaxTimeCost = 16;
inline constexpr std::uint32_t kMaxParallelism = 16;
inline constexpr std::size_t kMaxOutputLength = 128;

// The Argon2id PHC string of `password` (UTF-8, used unchanged) with a fresh salt.
Result<std::string> hash_password(std::string_view password);

// True only when `stored` is a PHC string that `password` reproduces with the
// string's own variant, version and costs. Never fails: every problem is false.
bool verify_password(std::string_view password, std::string_view stored);

// The host's count of wrong passwords, kept across its connections.
struct Throttle {
    // Since the last correct password or the end of the last lock-out.
    std::uint32_t failures = 0;
    // Lock-outs since the last correct password; each lasts twice the one before.
    std::uint32_t lockouts = 0;
    // While set and not yet reached, every password is refused unverified.
    std::optional<std::chrono::steady_clock::time_point> locked_until;
};

}  // namespace remote_desktop_core::connection::auth
