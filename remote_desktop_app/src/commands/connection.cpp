/*
 * Implements the identity and password commands as coroutines that the dispatcher spawns. Each one
 * reads or changes state.identity while holding its asynchronous lock, and answers either a JSON
 * Value or a failure text.
 */
#include "commands/connection.hpp"

#include "commands/connection_log.hpp"
#include "log/log.hpp"
#include "text/wipe.hpp"

namespace remote_desktop_app::commands::connection {

namespace core = remote_desktop_core;

// The lock is held until co_return, and the id is answered as a string.
core::runtime::Task<Outcome> get_session_id(AppState& state, const Arguments&) {
    auto identity = co_await state.identity.lock();
    co_return Value(nlohmann::json(identity->id.to_string()));
}

// Answers only whether a password hash is stored, never the hash itself.
core::runtime::Task<Outcome> has_password(AppState& state, const Arguments&) {
    auto identity = co_await state.identity.lock();
    co_return Value(nlohmann::json(identity->password_hash.has_value()));
}

// A missing or non-string password is answered with the argument error, before the identity is
// locked.
core::runtime::Task<Outcome> set_password(AppState& state, const Arguments& args) {
    auto password = args.string("password");
    if (!password) co_return failure(std::move(password.error()));
    const core::text::WipeOnExit wipe_password(*password);
    core::Result<> saved;
    {
        // Hashing and saving run on the blocking pool while the lock is held,
        // so two changes still follow each other and no worker blocks.
        auto identity = co_await state.identity.lock();
        // The lambda holds references to the locked identity and the password text. Both stay
        // alive while run_blocking is awaited inside this scope.
        auto hash_and_save = [&held = *identity, &text = *password] { return held.set_password(text); };
        saved = co_await core::runtime::run_blocking(std::move(hash_and_save));
    }
    // The identity lock has already been released at the end of the block above when the failure
    // is answered.
    if (!saved) co_return failure(saved.error().to_string());
    kConnectionLog.info("Пароль доступа обновлён");
    // A successful change answers JSON null.
    co_return Value(nlohmann::json(nullptr));
}

core::runtime::Task<Outcome> check_peer_online(AppState&, const Arguments& args) {
    // peerId must be present as a string, otherwise the argument error is the answer.
    auto peer = args.string("peerId");
    if (!peer) co_return failure(std::move(peer.error()));
    kConnectionLog.error("check_peer_online ещё не реализован, всегда false");
    co_return Value(nlohmann::json(false));
}

}  // namespace remote_desktop_app::commands::connection
