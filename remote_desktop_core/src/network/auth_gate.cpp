/*
 * Checks passwords for the host and slows guessing through a throttle shared between connections.
 * check locks the throttle only briefly, first to refuse at once during a lock-out, then after
 * verification to count the result and possibly start a lock-out. Verification runs on the
 * blocking pool and the pause is slept without the lock, so parallel checks do not wait on each
 * other. A separate watch-based wait turns a session's status channel into a result with a time
 * limit.
 */
#include "network/auth_gate.hpp"

#include "log/log.hpp"
#include "runtime/time.hpp"
#include "text/wipe.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <exception>

namespace remote_desktop_core::network::auth_gate {

namespace {

constexpr log::Module kLog{"remote_desktop_core::network::auth_gate"};

constexpr const char* kWrongPassword = "Неверный пароль";
constexpr const char* kTooManyTries = "Слишком много попыток, соединение закрыто";
constexpr std::string_view kVerdictTimedOut = "Авторизация не завершилась вовремя";
// The fifth wrong password in a row (failures becomes 5) starts a lock-out; any count above 4 also
// reads as locked.
constexpr std::uint32_t kAllowedFailures = 4;
constexpr std::uint32_t kMaxExponent = 5;
constexpr std::uint32_t kMaxPauseUnits = 30;

// 1, 2, 4, 8, 16 after the first five failures; the cap only matters when
// checks overlap.
std::uint32_t pause_units(std::uint32_t failures_before) {
    // The exponent stops at 5, so from the sixth overlapping failure on the shift gives 32, which
    // the cap cuts to 30.
    return std::min(std::uint32_t{1} << std::min(failures_before, kMaxExponent), kMaxPauseUnits);
}

using Throttle = connection::auth::Throttle;
using Clock = std::chrono::steady_clock;

// The lock-out that ends by `now` gives fresh tries, so the owner is never
// locked out for good.
void end_lockout_if_over(Throttle& t, Clock::time_point now) {
    if (t.locked_until && now >= *t.locked_until) {
        t.locked_until.reset();
        // Only failures are reset; lockouts keeps counting, so the next lock-out is longer.
        t.failures = 0;
    }
}

bool is_locked_now(Throttle& t, Clock::time_point now) {
    end_lockout_if_over(t, now);
    return t.locked_until.has_value() || t.failures > kAllowedFailures;
}

// The first lock-out lasts `first`, each further one twice the one before, up to `longest`.
runtime::Duration lockout_length(std::uint32_t earlier, runtime::Duration first, runtime::Duration longest) {
    runtime::Duration length = first;
    // Example: first 30 s, longest 100 s, earlier 3: 30 becomes 60 and then 120, the loop stops
    // because 120 is not below 100, and min returns 100. Stopping at longest also keeps many
    // earlier lock-outs from doubling without end.
    for (std::uint32_t i = 0; i < earlier && length < longest; ++i) length *= 2;
    return std::min(length, longest);
}

double seconds_of(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

// The current status is read before any wait, so a verdict set before this call is seen at once;
// changed() returning false means the sender is gone.
runtime::Task<Result<>> wait_for_verdict(runtime::WatchReceiver<AuthStatus> receiver) {
    for (;;) {
        const AuthStatus status = receiver.borrow();
        if (status.kind() == AuthStatus::Kind::Granted) co_return Result<>{};
        if (status.kind() == AuthStatus::Kind::Denied) co_return error::fail(AppError::Auth(status.text()));
        const bool changed = co_await receiver.changed();
        if (!changed) {
            // A verdict sent just before the sender went still counts.
            const AuthStatus last = receiver.borrow();
            if (last.kind() == AuthStatus::Kind::Granted) co_return Result<>{};
            if (last.kind() == AuthStatus::Kind::Denied) co_return error::fail(AppError::Auth(last.text()));
            co_return error::fail(AppError::Auth("Соединение закрыто до авторизации"));
        }
    }
}

}  // namespace

std::shared_ptr<SharedThrottle> make_throttle() { return std::make_shared<SharedThrottle>(Throttle{}); }

AuthGate::AuthGate(std::string password_hash, std::shared_ptr<SharedThrottle> throttle)
    : password_hash_(std::move(password_hash)), throttle_(std::move(throttle)) {}

std::shared_ptr<AuthGate> AuthGate::create(std::string password_hash) {
    return create(std::move(password_hash), make_throttle());
}

std::shared_ptr<AuthGate> AuthGate::create(std::string password_hash, std::shared_ptr<SharedThrottle> throttle) {
    return std::shared_ptr<AuthGate>(new AuthGate(std::move(password_hash), std::move(throttle)));
}

runtime::Task<AuthGate::Verdict> AuthGate::check(std::string password) {
    const text::WipeOnExit wipe_password(password);
    // Keeps the gate and its throttle alive across the suspensions below.
    const auto self = shared_from_this();
    // Sent before the lock-out test, so a refused try also counts as asked.
    asked_.send(true);
    {
        auto throttle = co_await throttle_->lock();
        const bool locked = is_locked_now(*throttle, Clock::now());
        if (locked) co_return Verdict::LockedOut;
    }

    // A named local: g++ 12 destroys a lambda temporary inside a co_await
    // expression twice, freeing the captured strings twice.
    // The copy for the blocking pool is wiped by whichever side lets go last.
    std::shared_ptr<std::string> copy(new std::string(password), [](std::string* s) {
        text::wipe(*s);
        delete s;
    });
    // The lambda holds its own share of the password copy and a copy of the hash, so it needs
    // nothing from the coroutine frame.
    auto verify = [copy, hash = password_hash_] { return connection::auth::verify_password(*copy, hash); };
    bool ok = false;
    try {
        ok = co_await runtime::run_blocking(std::move(verify));
    } catch (const boost::system::system_error& e) {
        // Cancellation is passed on rather than counted as a wrong password; other system errors
        // leave ok false.
        if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
        // No answer from the verification counts as a wrong password.
    }

    std::uint32_t failures = 0;
    std::uint32_t pause = 0;
    std::optional<runtime::Duration> lockout;
    {
        auto throttle = co_await throttle_->lock();
        if (ok) {
            *throttle = Throttle{};
        } else {
            // The pause uses the count before this failure: the first wrong password waits 1 unit,
            // the fifth 16.
            pause = pause_units(throttle->failures);
            failures = ++throttle->failures;
            // Only the try that reaches exactly five starts the lock-out, so overlapping failures
            // past it do not restart or lengthen it.
            if (failures == kAllowedFailures + 1) {
                const auto& limits = runtime::timeouts();
                // lockouts is read before it is increased, so the first lock-out has length
                // password_lockout.
                lockout = lockout_length(throttle->lockouts, limits.password_lockout, limits.password_lockout_max);
                throttle->locked_until = Clock::now() + *lockout;
                ++throttle->lockouts;
            }
        }
    }
    if (ok) {
        kLog.info("Пароль принят");
        co_return Verdict::Granted;
    }
    kLog.warn("Неверный пароль, попытка {}, пауза {} с", failures, pause);
    if (lockout) kLog.warn("Слишком много неверных паролей: вход закрыт на {:g} с", seconds_of(*lockout));
    co_await runtime::sleep_for(pause * runtime::timeouts().auth_pause_unit);

    // Another check may have started a lock-out during the pause, so the throttle is looked at
    // again.
    bool locked = lockout.has_value();
    {
        auto throttle = co_await throttle_->lock();
        if (is_locked_now(*throttle, Clock::now())) locked = true;
    }
    co_return locked ? Verdict::LockedOut : Verdict::Wrong;
}

std::string_view verdict_text(AuthGate::Verdict verdict) {
    switch (verdict) {
        case AuthGate::Verdict::Granted:
            return {};
        case AuthGate::Verdict::Wrong:
            return kWrongPassword;
        case AuthGate::Verdict::LockedOut:
            return kTooManyTries;
    }
    // Reached only for a value outside the three enumerators.
    return kWrongPassword;
}

// Like check, this also ends a lock-out whose time is over.
runtime::Task<bool> AuthGate::is_locked() {
    const auto self = shared_from_this();
    auto throttle = co_await throttle_->lock();
    co_return is_locked_now(*throttle, Clock::now());
}

runtime::Task<Result<>> AuthWatch::wait(AuthWatch watch, std::chrono::steady_clock::duration limit) {
    auto verdict = co_await runtime::with_timeout(limit, wait_for_verdict(std::move(watch.receiver_)));
    // An empty result means the limit ended first; timed_out recognizes this failure by its Auth
    // kind and exactly this text.
    if (!verdict) co_return error::fail(AppError::Auth(std::string(kVerdictTimedOut)));
    co_return std::move(*verdict);
}

bool AuthWatch::timed_out(const AppError& failure) {
    return failure.kind() == AppError::Kind::Auth && failure.detail() == kVerdictTimedOut;
}

}  // namespace remote_desktop_core::network::auth_gate
