#pragma once

#include "connection/auth.hpp"
#include "error/app_error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace remote_desktop_core::network::auth_gate {

// The authorization state of one session.
class AuthStatus {
public:
    enum class Kind { Pending, Granted, Denied };

    static AuthStatus Pending() { return AuthStatus(Kind::Pending, {}); }
    static AuthStatus Granted() { return AuthStatus(Kind::Granted, {}); }
    static AuthStatus Denied(std::string text) { return AuthStatus(Kind::Denied, std::move(text)); }

    Kind kind() const { return kind_; }
    // The refusal text of Denied; empty otherwise.
    const std::string& text() const { return text_; }

    bool operator==(const AuthStatus&) const = default;

private:
    AuthStatus(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The throttle behind an async mutex held only while it is read or changed,
// never across the verification or the pause. The host keeps one for all its
// connections, so reconnecting does not buy fresh guesses.
using SharedThrottle = runtime::AsyncMutex<connection::auth::Throttle>;
std::shared_ptr<SharedThrottle> make_throttle();

// The host's password gate for one connection: the stored hash and the
// throttle that slows guessing down. Five wrong passwords in a row start a
// lock-out (Timeouts::password_lockout, doubling with each further one up to
// Timeouts::password_lockout_max) in which every password is refused at once;
// after it the count starts afresh, and a correct password resets everything.
class AuthGate : public std::enable_shared_from_this<AuthGate> {
public:
    // With a throttle of its own.
    static std::shared_ptr<AuthGate> create(std::string password_hash);
    static std::shared_ptr<AuthGate> create(std::string password_hash, std::shared_ptr<SharedThrottle> throttle);

    // Wrong comes after the pause; LockedOut when this try started a
    // lock-out or met one.
    enum class Verdict { Granted, Wrong, LockedOut };
    runtime::Task<Verdict> check(std::string password);
    runtime::Task<bool> is_locked();
    // True from the first password's arrival on.
    runtime::WatchReceiver<bool> asked() const { return asked_.subscribe(); }

private:
    AuthGate(std::string password_hash, std::shared_ptr<SharedThrottle> throttle);

    std::string password_hash_;
    std::shared_ptr<SharedThrottle> throttle_;
    runtime::WatchSender<bool> asked_ = runtime::watch(false).first;
};

// What the viewer is told: empty for Granted, else "Неверный пароль" or
// "Слишком много попыток, соединение закрыто".
std::string_view verdict_text(AuthGate::Verdict verdict);

// The receiving end of a session's status channel; waiting consumes it.
class AuthWatch {
public:
    explicit AuthWatch(runtime::WatchReceiver<AuthStatus> receiver) : receiver_(std::move(receiver)) {}

    // Success once Granted; otherwise AppError::Auth with the refusal text,
    // or the text for a vanished sender or an ended time limit.
    static runtime::Task<Result<>> wait(AuthWatch watch, std::chrono::steady_clock::duration limit);
    // Whether a failed wait ended at its own limit: the other side said
    // nothing, so it may not know the attempt is over.
    static bool timed_out(const AppError& failure);

private:
    runtime::WatchReceiver<AuthStatus> receiver_;
};

}  // namespace remote_desktop_core::network::auth_gate

namespace remote_desktop_core::network {
using auth_gate::AuthGate;
using auth_gate::SharedThrottle;
using auth_gate::make_throttle;
using auth_gate::AuthStatus;
using auth_gate::AuthWatch;
using auth_gate::verdict_text;
}  // namespace remote_desktop_core::network
