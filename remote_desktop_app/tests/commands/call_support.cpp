/*
 * Helpers for driving the command dispatcher from tests. StateFixture builds an AppState from a
 * fresh identity file in a temporary directory and a connection manager aimed at a loopback
 * address. call() parses a body, dispatches it, and waits on a promise that the call's responder
 * fulfils. json_of turns the resulting outcome into comparable text.
 */
#include "call_support.hpp"

#include "connection/connection_manager.hpp"
#include "connection/identity.hpp"
#include "json/strict_reader.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace remote_desktop_app::test {

namespace core = remote_desktop_core;

StateFixture::StateFixture() {
    identity_path = dir.path() / "morvik" / "identity.json";
    // If the identity cannot be loaded or created, the constructor throws, so the fixture is never
    // half built.
    auto identity = core::connection::Identity::load_or_create_at(identity_path);
    if (!identity) throw std::runtime_error(identity.error().to_string());
    core::connection::ConnectionManager manager("ws://127.0.0.1:9/morvik/ws");
    // The cancel handle is copied before the manager is moved into the state, so the state gets a
    // handle that belongs to that manager.
    auto cancel = manager.cancel;
    state = std::make_shared<AppState>(std::move(*identity), std::move(manager), std::move(cancel));
}

CallResult call(const std::shared_ptr<AppState>& state, std::string name, std::string_view body,
                std::chrono::milliseconds limit) {
    auto args = core::json::parse(body);
    if (!args) throw std::runtime_error("test body: " + args.error());
    // The promise is shared because the responder may answer from another thread, possibly after
    // this function has already returned on timeout.
    auto promise = std::make_shared<std::promise<commands::Outcome>>();
    auto future = promise->get_future();
    commands::Call c{name, std::move(*args),
                     commands::Responder(name, [promise](commands::Outcome o) { promise->set_value(std::move(o)); })};
    CallResult result;
    result.handled = commands::dispatch(state, c);
    // An unhandled call still receives an answer, but the returned result holds no outcome.
    if (!result.handled) {
        c.responder.answer(commands::failure("not handled"));
        return result;
    }
    // If no answer arrives within the limit, outcome stays empty, which tells a late answer apart
    // from a failure.
    if (future.wait_for(limit) == std::future_status::ready) result.outcome = future.get();
    return result;
}

std::string json_of(const commands::Outcome& outcome) {
    if (!outcome) return (outcome.error().session_gone ? "session gone: " : "failure: ") + outcome.error().text;
    if (const auto* j = std::get_if<nlohmann::json>(&*outcome)) return j->dump();
    // Every byte answer, whatever its length, is shown as "bytes".
    return "bytes";
}

}  // namespace remote_desktop_app::test
