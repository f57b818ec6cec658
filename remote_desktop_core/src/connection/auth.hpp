#pragma once

#include "error/app_error.hpp"

#include <cstdint>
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

// A password gate's count of wrong passwords since it was made or since the
// last correct one.
struct Throttle {
    std::uint32_t failures = 0;
};

}  // namespace remote_desktop_core::connection::auth
