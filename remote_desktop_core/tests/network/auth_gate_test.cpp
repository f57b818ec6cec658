/*
 * Tests AuthGate, which checks a password against an Argon2 hash behind a throttle. Each wrong try
 * is answered only after a pause that doubles per failure; the fifth locks the gate, and while
 * locked every password is refused without verification or pause. A correct password resets the
 * count. Gates share a count only when built with one throttle from make_throttle. ScopedTimeouts
 * shortens the pause unit and lock-out lengths, and block_on waits for each coroutine. AuthWatch
 * tests cover waiting on a watch channel for a verdict.
 */
#include "network/auth_gate.hpp"

#include "connection/auth.hpp"
#include "log/test_sink.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using remote_desktop_core::AppError;
using remote_desktop_core::Result;
using remote_desktop_core::log::Level;
using remote_desktop_core::log::TestSink;
using remote_desktop_core::network::AuthGate;
using remote_desktop_core::network::AuthStatus;
using remote_desktop_core::network::AuthWatch;
using Verdict = AuthGate::Verdict;
namespace runtime = remote_desktop_core::runtime;
using Clock = std::chrono::steady_clock;

// Denial texts expected from verdict_text and in AuthStatus::Denied.
constexpr const char* kWrong = "Неверный пароль";
constexpr const char* kTooMany = "Слишком много попыток, соединение закрыто";
// The unit for the doubling pauses of 1, 2, 4, 8 and 16 units; the log shows the unit count
// followed by " с".
constexpr auto kUnit = 3ms;
constexpr const char* kPassword = "верный пароль";

// A cheap stored hash (its own small costs), so the gate tests spend their
// time in the throttle, not in Argon2.
std::string cheap_hash(const std::string& password) {
    // The Argon2 arguments after this are: one pass, 64 KiB of memory, one lane, no raw output,
    // 32-byte hash, encoded text into the buffer, Argon2id, version 0x13.
    const std::string salt = "gate-test-salt-16";
    char encoded[256];
    EXPECT_EQ(argon2_hash(1, 64, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32, encoded,
                          sizeof encoded, Argon2_id, ARGON2_VERSION_13),
              ARGON2_OK);
    return encoded;
}

// Starts from the default timeouts and changes only the pause unit, so the lock-out keeps its
// default length.
runtime::Timeouts short_pauses() {
    runtime::Timeouts t;
    t.auth_pause_unit = kUnit;
    return t;
}

// Waits for the gate's coroutine to finish and returns its verdict.
AuthGate::Verdict check(const std::shared_ptr<AuthGate>& gate, std::string password) {
    return runtime::block_on(gate->check(std::move(password)));
}

bool locked(const std::shared_ptr<AuthGate>& gate) { return runtime::block_on(gate->is_locked()); }

// Builds the expected warning: attempt number and pause in units.
std::string warn_line(int attempt, int pause) {
    return "Неверный пароль, попытка " + std::to_string(attempt) + ", пауза " + std::to_string(pause) + " с";
}

TEST(AuthGate, WrongPasswordsPauseOneTwoFourEightSixteenThenLock) {
    runtime::ScopedTimeouts timeouts(short_pauses());
    const auto gate = AuthGate::create(cheap_hash(kPassword));
    TestSink sink;
    const int pauses[] = {1, 2, 4, 8, 16};
    // Attempt i+1 pauses pauses[i] units. The fifth returns LockedOut instead of Wrong.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(locked(gate)) << i;
        const auto start = Clock::now();
        const auto verdict = check(gate, "неверный пароль");
        // The answer comes only after the pause.
        EXPECT_GE(Clock::now() - start, pauses[i] * kUnit) << i;
        EXPECT_EQ(verdict, i < 4 ? Verdict::Wrong : Verdict::LockedOut) << i;
        EXPECT_EQ(sink.messages(Level::Warn)[i], warn_line(i + 1, pauses[i]));
    }
    EXPECT_TRUE(locked(gate));
    // The fifth also starts the lock-out, logged once with its length.
    EXPECT_EQ(sink.records().size(), 6u);
    EXPECT_EQ(sink.messages().back(), "Слишком много неверных паролей: вход закрыт на 30 с");
    EXPECT_EQ(sink.records().front().module, "remote_desktop_core::network::auth_gate");

    // Even the right password is refused now, without verification or pause.
    EXPECT_EQ(check(gate, kPassword), Verdict::LockedOut);
    EXPECT_EQ(sink.records().size(), 6u);
    EXPECT_TRUE(locked(gate));
}

// One throttle behind all of a host's gates: lock-outs double up to the
// longest, refuse every password unverified while they last, and end with a
// fresh count; a correct password resets everything.
TEST(AuthGate, LockOutsDoubleUpToTheLongestAndEachEndsWithFreshTries) {
    auto limits = short_pauses();
    // Longer than the fifth pause, which runs inside the lock-out.
    limits.auth_pause_unit = 1ms;
    limits.password_lockout = 100ms;
    limits.password_lockout_max = 400ms;
    runtime::ScopedTimeouts timeouts(limits);
    const auto hash = cheap_hash(kPassword);
    const auto throttle = remote_desktop_core::network::make_throttle();
    // A new gate per call, all sharing one throttle, so counts and lock-out lengths carry across
    // connections.
    auto gate_for_a_new_connection = [&] { return AuthGate::create(hash, throttle); };
    TestSink sink;
    auto lock_out = [&](const std::string& length) {
        sink.clear();
        // Spread over connections: the count carries over.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(check(gate_for_a_new_connection(), "wrong-one"), i < 4 ? Verdict::Wrong : Verdict::LockedOut)
                << i;
        }
        EXPECT_EQ(sink.messages(Level::Warn).front(), warn_line(1, 1));
        EXPECT_EQ(sink.messages(Level::Warn).back(), "Слишком много неверных паролей: вход закрыт на " + length + " с");
        EXPECT_TRUE(locked(gate_for_a_new_connection()));
        // The right password on another connection is refused at once, unverified.
        sink.clear();
        EXPECT_EQ(check(gate_for_a_new_connection(), kPassword), Verdict::LockedOut);
        EXPECT_TRUE(sink.messages().empty());
        const auto until = Clock::now() + 2s;
        while (locked(gate_for_a_new_connection()) && Clock::now() < until) std::this_thread::sleep_for(2ms);
        EXPECT_FALSE(locked(gate_for_a_new_connection()));
    };
    // Lock-outs grow 100, 200, 400 ms and then stay at the 400 ms cap.
    for (const char* length : {"0.1", "0.2", "0.4", "0.4"}) lock_out(length);
    // After a lock-out the next try counts afresh, and the right password resets the lengths too.
    sink.clear();
    EXPECT_EQ(check(gate_for_a_new_connection(), "wrong-one"), Verdict::Wrong);
    EXPECT_EQ(sink.messages(), std::vector<std::string>{warn_line(1, 1)});
    // A correct password resets the lock-out length, so the next lock-out is 0.1 s again.
    EXPECT_EQ(check(gate_for_a_new_connection(), kPassword), Verdict::Granted);
    lock_out("0.1");
}

TEST(AuthGate, CorrectPasswordResetsTheCounter) {
    runtime::ScopedTimeouts timeouts(short_pauses());
    const auto gate = AuthGate::create(cheap_hash(kPassword));
    // Four wrong tries stay under the limit.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(check(gate, "nope-nope"), Verdict::Wrong);
    EXPECT_FALSE(locked(gate));
    TestSink sink;
    EXPECT_EQ(check(gate, kPassword), Verdict::Granted);
    // A correct password logs one Info line.
    EXPECT_EQ(sink.messages(), std::vector<std::string>{"Пароль принят"});
    EXPECT_EQ(sink.records().front().level, Level::Info);
    sink.clear();
    EXPECT_EQ(check(gate, "nope-nope"), Verdict::Wrong);
    // After the reset, the next wrong try counts as attempt 1 again.
    EXPECT_EQ(sink.messages(), std::vector<std::string>{warn_line(1, 1)});
}

TEST(AuthGate, DamagedHashVerifiesEveryTryAsWrong) {
    runtime::ScopedTimeouts timeouts(short_pauses());
    // A plain string is no valid encoded hash. Each verification logs an Error and counts as a
    // wrong try.
    const auto gate = AuthGate::create("plain-text-password");
    TestSink sink;
    for (int i = 0; i < 5; ++i) EXPECT_NE(check(gate, "plain-text-password"), Verdict::Granted);
    EXPECT_EQ(sink.messages(Level::Error).size(), 5u);
    // Five wrong-password lines and the lock-out.
    EXPECT_EQ(sink.messages(Level::Warn).size(), 6u);
    // Locked: no sixth verification, so no sixth ERROR either.
    EXPECT_EQ(check(gate, "plain-text-password"), Verdict::LockedOut);
    EXPECT_EQ(sink.messages(Level::Error).size(), 5u);
}

TEST(AuthGate, EachConnectionGetsAFreshGate) {
    runtime::ScopedTimeouts timeouts(short_pauses());
    const auto hash = cheap_hash(kPassword);
    const auto first = AuthGate::create(hash);
    for (int i = 0; i < 5; ++i) check(first, "wrong-one");
    ASSERT_TRUE(locked(first));
    // Without a shared throttle, each gate keeps its own count, so this one starts fresh.
    const auto second = AuthGate::create(hash);
    TestSink sink;
    EXPECT_EQ(check(second, "wrong-one"), Verdict::Wrong);
    EXPECT_EQ(sink.messages(), std::vector<std::string>{warn_line(1, 1)});
    EXPECT_EQ(check(second, kPassword), Verdict::Granted);
}

// Overlapping checks each read and raise the counter in turn (the lock is not
// held across the verification or the pause); the sixth pause hits the cap.
TEST(AuthGate, OverlappingChecksRaiseTheCounterInTurnUpToTheCap) {
    runtime::ScopedTimeouts timeouts(short_pauses());
    // The full-cost hash keeps all six verifications in flight together.
    const auto hash = remote_desktop_core::connection::auth::hash_password(kPassword);
    ASSERT_TRUE(hash.has_value());
    const auto gate = AuthGate::create(*hash);
    TestSink sink;
    // Six checks are spawned together and joined. Each writes the text of its verdict into its own
    // slot.
    const auto results = runtime::block_on([](std::shared_ptr<AuthGate> g) -> runtime::Task<std::vector<std::string>> {
        std::vector<runtime::TaskHandle> tasks;
        std::vector<std::string> messages(6);
        for (std::size_t i = 0; i < 6; ++i) {
            tasks.push_back(runtime::TaskHandle::spawn([](std::shared_ptr<AuthGate> g, std::string* out) -> runtime::Task<void> {
                auto result = co_await g->check("wrong-password");
                *out = std::string(remote_desktop_core::network::verdict_text(result));
            }(g, &messages[i])));
        }
        for (auto& t : tasks) co_await t.join();
        co_return messages;
    }(gate));
    // Which answers read the counter before the last raise depends on timing.
    for (const auto& m : results) EXPECT_TRUE(m == kWrong || m == kTooMany) << m;
    auto warns = sink.messages(Level::Warn);
    std::ranges::sort(warns);
    std::vector<std::string> expected;
    // Attempts 1 to 6 pause 1, 2, 4, 8 and 16 units, and the sixth is capped at 30.
    const int pauses[] = {1, 2, 4, 8, 16, 30};
    for (int i = 0; i < 6; ++i) expected.push_back(warn_line(i + 1, pauses[i]));
    // Only reaching the limit starts a lock-out.
    expected.push_back("Слишком много неверных паролей: вход закрыт на 30 с");
    // Both lists are sorted, because the order of the logged lines depends on timing.
    std::ranges::sort(expected);
    EXPECT_EQ(warns, expected);
    EXPECT_TRUE(locked(gate));
}

// Runs AuthWatch::wait to completion with the given limit.
Result<> wait(AuthWatch watch, Clock::duration limit) { return runtime::block_on(AuthWatch::wait(std::move(watch), limit)); }

TEST(AuthWatch, PublishedVerdictIsReturnedAtOnce) {
    const struct {
        AuthStatus status;
        std::optional<std::string> error;
    } cases[] = {
        {AuthStatus::Granted(), std::nullopt},
        {AuthStatus::Denied(kWrong), kWrong},
        {AuthStatus::Denied(kTooMany), kTooMany},
    };
    for (const auto& c : cases) {
        // The channel starts as Pending; the verdict is sent before waiting begins.
        auto [tx, rx] = runtime::watch(AuthStatus::Pending());
        tx.send(c.status);
        const auto result = wait(AuthWatch(rx), 10s);
        if (!c.error) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            // A denial becomes an Auth error whose detail is the denial text.
            EXPECT_EQ(result.error().kind(), AppError::Kind::Auth);
            EXPECT_EQ(result.error().detail(), *c.error);
            EXPECT_FALSE(AuthWatch::timed_out(result.error()));
        }
    }
}

TEST(AuthWatch, WaitsWhilePendingForALaterVerdict) {
    auto [tx, rx] = runtime::watch(AuthStatus::Pending());
    auto sender = runtime::TaskHandle::spawn([](runtime::WatchSender<AuthStatus> tx) -> runtime::Task<void> {
        co_await runtime::sleep_for(5ms);
        // Publishing Pending again does not end the wait; only the later Granted does.
        tx.send(AuthStatus::Pending());
        co_await runtime::sleep_for(5ms);
        tx.send(AuthStatus::Granted());
    }(std::move(tx)));
    EXPECT_TRUE(wait(AuthWatch(rx), 10s).has_value());
}

TEST(AuthWatch, SenderGoneWhilePending) {
    auto [tx, rx] = runtime::watch(AuthStatus::Pending());
    // The sender is dropped when the task ends, still Pending. The waiter gets the
    // closed-before-authorization error, not a timeout.
    auto dropper = runtime::TaskHandle::spawn([](runtime::WatchSender<AuthStatus> tx) -> runtime::Task<void> {
        co_await runtime::sleep_for(5ms);
        (void)tx;
    }(std::move(tx)));
    const auto result = wait(AuthWatch(rx), 10s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Auth);
    EXPECT_EQ(result.error().detail(), "Соединение закрыто до авторизации");
    EXPECT_FALSE(AuthWatch::timed_out(result.error()));
}

TEST(AuthWatch, VerdictSentJustBeforeTheSenderWentStillCounts) {
    auto [tx, rx] = runtime::watch(AuthStatus::Pending());
    auto sender = runtime::TaskHandle::spawn([](runtime::WatchSender<AuthStatus> tx) -> runtime::Task<void> {
        co_await runtime::sleep_for(5ms);
        // The sender is dropped right after sending. The Denied verdict still wins over the closed
        // channel.
        tx.send(AuthStatus::Denied(kWrong));
    }(std::move(tx)));
    const auto result = wait(AuthWatch(rx), 10s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail(), kWrong);
}

TEST(AuthWatch, NoVerdictWithinTheLimit) {
    auto [tx, rx] = runtime::watch(AuthStatus::Pending());
    // No verdict within 20 ms gives the timeout error. timed_out tells it apart from a denial.
    const auto result = wait(AuthWatch(rx), 20ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Auth);
    EXPECT_EQ(result.error().detail(), "Авторизация не завершилась вовремя");
    // to_string puts the Auth kind's label before the detail.
    EXPECT_EQ(result.error().to_string(), "Ошибка авторизации: Авторизация не завершилась вовремя");
    EXPECT_TRUE(AuthWatch::timed_out(result.error()));
    tx.send(AuthStatus::Granted());
}

}  // namespace
