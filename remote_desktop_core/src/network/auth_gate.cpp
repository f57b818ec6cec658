#include "network/auth_gate.hpp"

#include "log/log.hpp"
#include "runtime/time.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>

namespace remote_desktop_core::network::auth_gate {

namespace {

constexpr log::Module kLog{"remote_desktop_core::network::auth_gate"};

constexpr const char* kWrongPassword = "Неверный пароль";
constexpr const char* kTooManyTries = "Слишком много попыток, соединение закрыто";
constexpr std::uint32_t kAllowedFailures = 4;
constexpr std::uint32_t kMaxExponent = 5;
constexpr std::uint32_t kMaxPauseUnits = 30;

// 1, 2, 4, 8, 16 after the first five failures; the cap only matters when
// checks on one gate overlap.
std::uint32_t pause_units(std::uint32_t failures_before) {
    return std::min(std::uint32_t{1} << std::min(failures_before, kMaxExponent), kMaxPauseUnits);
}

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

AuthGate::AuthGate(std::string password_hash)
    : password_hash_(std::move(password_hash)), throttle_(connection::auth::Throttle{}) {}

std::shared_ptr<AuthGate> AuthGate::create(std::string password_hash) {
    return std::shared_ptr<AuthGate>(new AuthGate(std::move(password_hash)));
}

runtime::Task<std::pair<bool, std::string>> AuthGate::check(std::string password) {
    const auto self = shared_from_this();
    {
        auto throttle = co_await throttle_.lock();
        if (throttle->failures > kAllowedFailures) co_return std::make_pair(false, std::string(kTooManyTries));
    }

    // A named local: g++ 12 destroys a lambda temporary inside a co_await
    // expression twice, freeing the captured strings twice.
    auto verify = [password, hash = password_hash_] { return connection::auth::verify_password(password, hash); };
    bool ok = false;
    try {
        ok = co_await runtime::run_blocking(std::move(verify));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
        // No answer from the verification counts as a wrong password.
    }

    std::uint32_t failures = 0;
    std::uint32_t pause = 0;
    {
        auto throttle = co_await throttle_.lock();
        if (ok) {
            throttle->failures = 0;
        } else {
            pause = pause_units(throttle->failures);
            failures = ++throttle->failures;
        }
    }
    if (ok) {
        kLog.info("Пароль принят");
        co_return std::make_pair(true, std::string());
    }
    kLog.warn("Неверный пароль, попытка {}, пауза {} с", failures, pause);
    co_await runtime::sleep_for(pause * runtime::timeouts().auth_pause_unit);

    bool locked = false;
    {
        auto throttle = co_await throttle_.lock();
        locked = throttle->failures > kAllowedFailures;
    }
    co_return std::make_pair(false, std::string(locked ? kTooManyTries : kWrongPassword));
}

runtime::Task<bool> AuthGate::is_locked() {
    const auto self = shared_from_this();
    auto throttle = co_await throttle_.lock();
    co_return throttle->failures > kAllowedFailures;
}

runtime::Task<Result<>> AuthWatch::wait(AuthWatch watch, std::chrono::steady_clock::duration limit) {
    auto verdict = co_await runtime::with_timeout(limit, wait_for_verdict(std::move(watch.receiver_)));
    if (!verdict) co_return error::fail(AppError::Auth("Авторизация не завершилась вовремя"));
    co_return std::move(*verdict);
}

}  // namespace remote_desktop_core::network::auth_gate
