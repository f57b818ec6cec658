// The portal conversation's failures, against a fake portal on a private
// session bus: each ends creation at once (or at the shortened start-up
// limit) with the portal client's text, closes what was opened, and leaves
// no capture thread behind.
#include "capture/capturer_choice.hpp"
#include "capture/pipewire_capturer.hpp"
#include "fake_portal.hpp"
#include "log/test_sink.hpp"
#include "runtime/time.hpp"
#include "support/env_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>

namespace remote_desktop_core::capture {
namespace {

using namespace std::chrono_literals;
using test::FakePortal;

// Every portal error starts with this prefix; each case below gives the text that follows it.
constexpr const char* kPrefix = "Capture error: портал ScreenCast: ";
// The whole error when the portal start-up limit runs out with the conversation unfinished.
constexpr const char* kNoAnswer = "Capture error: портал ScreenCast не ответил вовремя (диалог не подтверждён?)";

// Counts this process's threads whose name, read from /proc/self/task/<id>/comm, equals the
// capture thread's name.
int count_capture_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "morvik-pipewire") ++n;
    }
    return n;
}

// A joined thread can stay listed in /proc for a moment after the join.
int capture_threads() {
    // Polls every 5 ms for up to 2 s until the count reaches 0; a count still above 0 after that
    // is returned, and the test fails on it.
    const auto until = std::chrono::steady_clock::now() + 2s;
    int n = count_capture_threads();
    while (n != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        n = count_capture_threads();
    }
    return n;
}

// Default limits with only the portal start-up limit replaced.
runtime::Timeouts with_portal_start(std::chrono::steady_clock::duration limit) {
    runtime::Timeouts t;
    t.portal_start = limit;
    return t;
}

// One failure scenario: the fake portal's behaviour, the expected error text and whether the
// session was closed.
struct FailureCase {
    const char* name;
    FakePortal::Behaviour behaviour;
    std::string error;       // after the prefix
    bool session_closed;     // Session.Close reached the portal
};

// Lets gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Starts from the default behaviour, which answers every step, and lets the lambda change the one
// field a case needs.
FakePortal::Behaviour with(auto change) {
    FakePortal::Behaviour b;
    change(b);
    return b;
}

class PortalFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PortalFailure, EndsCreationWithTheStepsText) {
    const FailureCase& c = GetParam();
    FakePortal portal(c.behaviour);
    // The 30 s limit is far above the 10 s bound checked below, so a fast failure shows the
    // portal's answer ended creation, not the limit.
    runtime::ScopedTimeouts limits(with_portal_start(30s));

    const auto began = std::chrono::steady_clock::now();
    auto capturer = PipeWireCapturer::create();
    ASSERT_FALSE(capturer.has_value());
    EXPECT_EQ(capturer.error().to_string(), kPrefix + c.error);
    // As soon as the portal answered, not at the start-up limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(capture_threads(), 0);
    // Where the session never existed or the portal left the bus, Session.Close must not arrive;
    // 50 ms gives a stray close time to show up.
    if (c.session_closed) {
        EXPECT_TRUE(portal.wait_for_event("Session.Close", 2s));
    } else {
        std::this_thread::sleep_for(50ms);
        for (const auto& e : portal.events()) EXPECT_NE(e, "Session.Close");
    }
}

// Cases follow the conversation's order, and each step's failure ends creation there; from a
// too-old interface version onward a session exists and is closed.
INSTANTIATE_TEST_SUITE_P(
    EachStep, PortalFailure,
    ::testing::Values(
        FailureCase{"NoPortal", with([](auto& b) { b.own_name = false; }),
                    "new: A portal frontend implementing `org.freedesktop.portal.ScreenCast` was not found", false},
        FailureCase{"CreateSessionCancelled", with([](auto& b) { b.create_code = 1; }),
                    "create_session: Portal request was cancelled", false},
        FailureCase{"CreateSessionOther", with([](auto& b) { b.create_code = 2; }),
                    "create_session: Portal request didn't succeed with no information", false},
        FailureCase{"VersionTooOld", with([](auto& b) { b.version = 1; }),
                    "select_sources: This interface requires version 2, but 1 is available", true},
        FailureCase{"SelectSourcesCancelled", with([](auto& b) { b.select_code = 1; }),
                    "select_sources.response: Portal request was cancelled", true},
        FailureCase{"SelectSourcesOther", with([](auto& b) { b.select_code = 2; }),
                    "select_sources.response: Portal request didn't succeed with no information", true},
        FailureCase{"StartCancelled", with([](auto& b) { b.start_code = 1; }),
                    "start.response: Portal request was cancelled", true},
        FailureCase{"StartOther", with([](auto& b) { b.start_code = 2; }),
                    "start.response: Portal request didn't succeed with no information", true},
        FailureCase{"StartWithoutStreams", with([](auto& b) { b.streams.clear(); }),
                    "портал не вернул ни одного потока", true},
        FailureCase{"PortalGoneDuringStart", with([](auto& b) { b.start_answer = FakePortal::Answer::Vanish; }),
                    "start: Portal request didn't receive a response", false},
        FailureCase{"OpenPipeWireRemoteRefused", with([](auto& b) { b.open_remote_fails = true; }),
                    "Portal request failed: NotAllowed: not this time", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancelling SelectSources stops the conversation right after the options have been recorded;
// values are in printed form, strings quoted and unsigned integers marked uint32.
TEST(PortalConversation, SelectSourcesSendsExactlyItsFourOptions) {
    FakePortal portal(with([](auto& b) { b.select_code = 1; }));
    ASSERT_FALSE(PipeWireCapturer::create().has_value());
    const auto options = portal.select_options();
    ASSERT_EQ(options.size(), 4u);
    EXPECT_TRUE(options.at("handle_token").starts_with("'morvik_"));
    EXPECT_EQ(options.at("types"), "uint32 3");
    EXPECT_EQ(options.at("multiple"), "false");
    EXPECT_EQ(options.at("cursor_mode"), "uint32 2");
    ASSERT_TRUE(portal.wait_for_event("Session.Close", 2s));
    // The exact list shows nothing was called after the failed step except the session close.
    EXPECT_EQ(portal.events(), (std::vector<std::string>{"CreateSession", "SelectSources", "Session.Close"}));
}

TEST(PortalConversation, UnansweredStartIsAbandonedAtTheLimit) {
    // Start is received but never answered, so only the 300 ms limit can end creation.
    FakePortal portal(with([](auto& b) { b.start_answer = FakePortal::Answer::Silent; }));
    runtime::ScopedTimeouts limits(with_portal_start(300ms));
    auto capturer = PipeWireCapturer::create();
    ASSERT_FALSE(capturer.has_value());
    EXPECT_EQ(capturer.error().to_string(), kNoAnswer);
    EXPECT_EQ(capture_threads(), 0);
    // The open dialog's request and the session are closed, in that order.
    ASSERT_TRUE(portal.wait_for_event("Session.Close", 2s));
    // The open Start request is closed before the session, the order the events list pins down.
    EXPECT_EQ(portal.events(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start",
                                                         "Request.Close Start", "Session.Close"}));
}

TEST(PortalConversation, StreamWithoutFormatIsStoppedAtTheLimit) {
    // The portal hands over a descriptor on which no PipeWire daemon answers:
    // the stream never negotiates, and the stop message ends its loop.
    FakePortal portal(FakePortal::Behaviour{});
    runtime::ScopedTimeouts limits(with_portal_start(500ms));
    auto capturer = PipeWireCapturer::create();
    ASSERT_FALSE(capturer.has_value());
    EXPECT_EQ(capturer.error().to_string(), kNoAnswer);
    EXPECT_EQ(capture_threads(), 0);
    ASSERT_TRUE(portal.wait_for_event("Session.Close", 2s));
    EXPECT_EQ(portal.events(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start",
                                                         "OpenPipeWireRemote", "Session.Close"}));
}

// create_capturer: which capturer the environment chooses, and that a failing
// constructor's error comes back without the other capturer being tried.
TEST(CreateCapturer, EmptyWaylandDisplayChoosesThePortalAndReturnsItsError) {
    // With no portal on the bus, failure comes at the first step, giving a known text that proves
    // the portal path was taken.
    FakePortal no_portal(with([](auto& b) { b.own_name = false; }));
    test::EnvGuard env;
    // WAYLAND_DISPLAY set, even to an empty value, selects Wayland despite a session type of x11.
    env.set("WAYLAND_DISPLAY", "");
    env.set("XDG_SESSION_TYPE", "x11");
    // The sink collects log output, so the single info message naming the chosen path can be
    // checked exactly.
    log::TestSink sink;
    auto capturer = create_capturer();
    ASSERT_FALSE(capturer.has_value());
    EXPECT_EQ(capturer.error().to_string(),
              std::string(kPrefix) +
                  "new: A portal frontend implementing `org.freedesktop.portal.ScreenCast` was not found");
    EXPECT_EQ(sink.messages(log::Level::Info), std::vector<std::string>{"Сессия Wayland — захват через PipeWire/портал"});
}

TEST(CreateCapturer, X11SessionNeverTalksToThePortal) {
    FakePortal portal(FakePortal::Behaviour{});
    test::EnvGuard env;
    // No WAYLAND_DISPLAY, and a session type with a trailing space doesn't count as Wayland, so
    // the X11 path is chosen; without DISPLAY it fails with an error not carrying the portal
    // prefix.
    env.unset("WAYLAND_DISPLAY");
    env.set("XDG_SESSION_TYPE", "wayland ");
    env.unset("DISPLAY");
    log::TestSink sink;
    auto capturer = create_capturer();
    ASSERT_FALSE(capturer.has_value());  // no X display here
    EXPECT_FALSE(capturer.error().to_string().starts_with(kPrefix));
    EXPECT_EQ(sink.messages(log::Level::Info), std::vector<std::string>{"Сессия X11 — захват через XSHM"});
    // A working portal that recorded no events shows the portal was never contacted.
    EXPECT_TRUE(portal.events().empty());
}

// A null field means the variable is unset rather than set to an empty string.
struct SessionCase {
    const char* wayland_display;  // null: unset
    const char* session_type;     // null: unset
    bool wayland;
};

TEST(CreateCapturer, SessionTypeRules) {
    // By these cases: WAYLAND_DISPLAY set, even empty, means Wayland whatever the session type;
    // otherwise the type must be "wayland" in any letter case with no surrounding spaces, and an
    // empty, unset or two-raw-byte value means not Wayland.
    for (const SessionCase& c : {SessionCase{"", nullptr, true}, SessionCase{"wayland-1", "x11", true},
                                 SessionCase{nullptr, "wayland", true}, SessionCase{nullptr, "WaYlAnD", true},
                                 SessionCase{nullptr, "Wayland", true}, SessionCase{nullptr, "wayland ", false},
                                 SessionCase{nullptr, " wayland", false}, SessionCase{nullptr, "x11", false},
                                 SessionCase{nullptr, "", false}, SessionCase{nullptr, "\xff\xfe", false},
                                 SessionCase{nullptr, nullptr, false}}) {
        // A fresh guard each round restores the environment when the round ends, so one case's
        // variables can't leak into the next.
        test::EnvGuard env;
        if (c.wayland_display) {
            env.set("WAYLAND_DISPLAY", c.wayland_display);
        } else {
            env.unset("WAYLAND_DISPLAY");
        }
        if (c.session_type) {
            env.set("XDG_SESSION_TYPE", c.session_type);
        } else {
            env.unset("XDG_SESSION_TYPE");
        }
        EXPECT_EQ(is_wayland_session(), c.wayland)
            << (c.wayland_display ? c.wayland_display : "(unset)") << " / "
            << (c.session_type ? c.session_type : "(unset)");
    }
}

}  // namespace
}  // namespace remote_desktop_core::capture
