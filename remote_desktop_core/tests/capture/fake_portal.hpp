#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace remote_desktop_core::test {

// A private session bus for the whole test program: its own dbus-daemon with
// no service activation, named by DBUS_SESSION_BUS_ADDRESS from the first
// use on (the process keeps one session-bus connection, so the bus stays).
void use_private_session_bus();

// A small stand-in for the desktop portal's ScreenCast interface on that bus,
// so the portal's failures can be provoked. It runs on a thread of its own.
class FakePortal {
public:
    enum class Answer { Respond, Silent, Vanish };

    struct Behaviour {
        bool own_name = true;  // false: no portal on the bus at all
        std::uint32_t version = 4;
        std::uint32_t create_code = 0;
        std::uint32_t select_code = 0;
        std::uint32_t start_code = 0;
        Answer start_answer = Answer::Respond;
        std::vector<std::uint32_t> streams = {42};
        bool open_remote_fails = false;
    };

    explicit FakePortal(Behaviour behaviour);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // What the client did, in order: method names, "Request.Close <method>",
    // "Session.Close".
    std::vector<std::string> events() const;
    bool wait_for_event(const std::string& event, std::chrono::milliseconds limit) const;
    // SelectSources' options: key -> printed value.
    std::map<std::string, std::string> select_options() const;

    struct Impl;

private:
    void run();

    Behaviour behaviour_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::vector<unsigned> registrations_;
    std::vector<int> remote_fds_;
    std::map<std::string, std::string> request_methods_;  // request path -> method

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    std::vector<std::string> events_;
    std::map<std::string, std::string> select_options_;
};

}  // namespace remote_desktop_core::test
