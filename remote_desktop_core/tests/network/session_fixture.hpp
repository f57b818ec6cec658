#pragma once

// What both ends of a test session with its handlers share: the password
// and its hash, and a bounded poll for coroutines.
#include "connection/auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace remote_desktop_core::test {

inline constexpr const char* kPassword = "верный-пароль";

// Hashed once per test program: Argon2id is slow on purpose.
inline const std::string& password_hash() {
    static const std::string hash = [] {
        auto h = connection::auth::hash_password(kPassword);
        EXPECT_TRUE(h);
        return h ? *h : std::string();
    }();
    return hash;
}

}  // namespace remote_desktop_core::test

// Polls `condition` every 2 ms for at most `limit` (no lambda inside co_await).
#define CO_WAIT_UNTIL(condition, limit)                                                               \
    for (const auto rd_end_ = std::chrono::steady_clock::now() + (limit);                             \
         !(condition) && std::chrono::steady_clock::now() < rd_end_;)                                 \
    co_await ::remote_desktop_core::runtime::sleep_for(std::chrono::milliseconds(2))
