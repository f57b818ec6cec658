#pragma once

// One program's shell state driven through the dispatcher the way the page
// drives it, with a responder that records each answer and its time.
#include "connection/connection_manager.hpp"
#include "connection/identity.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace remote_desktop_app::test {

using Clock = std::chrono::steady_clock;

struct Answer {
    enum class Kind { Json, Bytes, Failure };
    Kind kind = Kind::Failure;
    nlohmann::json json;
    std::vector<std::uint8_t> bytes;
    std::string text;
    bool session_gone = false;
    Clock::time_point at;

    bool is(const nlohmann::json& value) const { return kind == Kind::Json && json == value; }
    bool failed_with(const std::string& t) const { return kind == Kind::Failure && text == t; }
    bool gone_with(const std::string& t) const { return failed_with(t) && session_gone; }
};

std::string describe(const Answer& a);

// The answer of one call, filled from whatever thread answers.
class Call {
public:
    void answer(Answer a);
    std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool answered() const;
    std::size_t answers() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Answer> answers_;
};

class AppPeer {
public:
    explicit AppPeer(const std::string& signaling_url);
    // Waits for the command tasks still holding a lock: they answer before
    // they let go, and they borrow the state.
    ~AppPeer();
    AppPeer(const AppPeer&) = delete;
    AppPeer& operator=(const AppPeer&) = delete;

    AppState& state() { return *state_; }
    // The own number's text form.
    const std::string& number() const { return number_; }

    // Starts a call; the answer comes later on the returned record.
    std::shared_ptr<Call> call(const std::string& name, nlohmann::json args = nlohmann::json::object());
    // Calls and waits for the answer; a call left unanswered fails the test.
    Answer run(const std::string& name, nlohmann::json args = nlohmann::json::object(),
               std::chrono::milliseconds limit = std::chrono::seconds(20));

    void set_password(const std::string& password);

private:
    remote_desktop_core::test::TempDir home_;
    std::string number_;
    std::shared_ptr<AppState> state_;
};

}  // namespace remote_desktop_app::test
