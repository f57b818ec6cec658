/*
 * Test helper that drives the real command dispatcher against a fresh AppState. Each instance uses
 * its own identity under a temporary home. call sends a command and returns a Call that collects
 * every answer with a timestamp. run waits for the first answer and reports a test failure on
 * timeout. set_password edits the identity under its lock. The destructor acquires each state lock
 * in turn, so the test waits for outstanding holders before tearing down.
 */
#include "app_peer.hpp"

#include "commands/dispatcher.hpp"
#include "json/strict_reader.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>
#include <utility>

namespace remote_desktop_app::test {

namespace core = remote_desktop_core;

// Renders an answer in one line for failure messages: JSON text, a byte count, or quoted failure
// text.
std::string describe(const Answer& a) {
    switch (a.kind) {
        case Answer::Kind::Json:
            return "json " + a.json.dump();
        case Answer::Kind::Bytes:
            return fmt::format("{} bytes", a.bytes.size());
        case Answer::Kind::Failure:
            return "failure \"" + a.text + "\"";
    }
    return {};
}

// Notifies after releasing the lock. Every answer is kept, so tests can detect a command answered
// twice.
void Call::answer(Answer a) {
    a.at = Clock::now();
    {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(a));
    }
    cv_.notify_all();
}

// Returns a copy of the first answer without removing it. Repeated waits see the same answer, and
// nullopt means nothing arrived within limit.
std::optional<Answer> Call::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
}

bool Call::answered() const {
    std::lock_guard lock(mutex_);
    return !answers_.empty();
}

std::size_t Call::answers() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

AppPeer::AppPeer(const std::string& signaling_url) {
    auto identity = core::connection::Identity::load_or_create_at(home_.path() / "morvik" / "identity.json");
    if (!identity) throw std::runtime_error(identity.error().to_string());
    number_ = identity->id.to_string();
    core::connection::ConnectionManager manager(signaling_url);
    // The notifier handle is taken before the manager is moved, matching AppState's rule that
    // cancel comes from the freshly created manager.
    auto cancel = manager.cancel;
    state_ = std::make_shared<AppState>(std::move(*identity), std::move(manager), std::move(cancel));
}

AppPeer::~AppPeer() {
    // Each lock is taken and released at once, manager first as the lock order requires. This only
    // waits for work still holding them. A short sleep follows.
    core::runtime::block_on([](AppState& s) -> core::runtime::Task<void> {
        { auto held = co_await s.manager->lock(); }
        { auto held = co_await s.identity.lock(); }
        { auto held = co_await s.listener_task.lock(); }
        { auto held = co_await s.signaling_status.lock(); }
    }(*state_));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::shared_ptr<Call> AppPeer::call(const std::string& name, nlohmann::json args) {
    // The arguments are printed and parsed again by the core JSON parser, so commands receive the
    // same type as in production.
    auto parsed = core::json::parse(args.dump());
    if (!parsed) throw std::runtime_error("test arguments: " + parsed.error());
    auto pending = std::make_shared<Call>();
    commands::Call c{name, std::move(*parsed), commands::Responder(name, [pending](commands::Outcome o) {
                         Answer a;
                         if (!o) {
                             a.kind = Answer::Kind::Failure;
                             a.text = std::move(o.error().text);
                             a.session_gone = o.error().session_gone;
                         } else if (auto* j = std::get_if<nlohmann::json>(&*o)) {
                             a.kind = Answer::Kind::Json;
                             a.json = std::move(*j);
                         } else {
                             a.kind = Answer::Kind::Bytes;
                             a.bytes = std::move(std::get<std::vector<std::uint8_t>>(*o));
                         }
                         pending->answer(std::move(a));
                     })};
    // A call that no handler takes is both reported and answered with a failure, so anyone waiting
    // on it does not hang.
    if (!commands::dispatch(state_, c)) {
        ADD_FAILURE() << name << " was not handled";
        c.responder.answer(commands::failure("not handled"));
    }
    return pending;
}

Answer AppPeer::run(const std::string& name, nlohmann::json args, std::chrono::milliseconds limit) {
    auto pending = call(name, std::move(args));
    auto answer = pending->wait(limit);
    // On timeout the test is marked failed and a Failure answer with the text "<no answer>" is
    // returned, so callers can continue.
    if (!answer) {
        ADD_FAILURE() << name << " was not answered within " << limit.count() << " ms";
        return Answer{Answer::Kind::Failure, nullptr, {}, "<no answer>", false, Clock::now()};
    }
    return *answer;
}

void AppPeer::set_password(const std::string& password) {
    // Runs to completion on the calling thread while holding the identity lock. A save error fails
    // the test with its message.
    auto saved = core::runtime::block_on([](AppState& state, std::string p) -> core::runtime::Task<core::Result<>> {
        auto identity = co_await state.identity.lock();
        co_return identity->set_password(p);
    }(*state_, password));
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
}

}  // namespace remote_desktop_app::test
