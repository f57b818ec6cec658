/*
 * Checks the command dispatcher and Responder. It verifies that command_table lists sixteen unique
 * names, each with exactly one of a task body or a setting, that call routes each exact name to
 * its own handler, and that near misses come back as not handled. It also checks that the two
 * settings clamp or refuse their arguments. Task bodies run through spawn_command, which turns a
 * thrown exception into an internal-error answer and an error log line. A Responder delivers one
 * Outcome per command: later answers are dropped, one destroyed unanswered delivers the internal
 * error, and one given a GMainContext runs its callback on the thread that iterates that context.
 */
#include "call_support.hpp"

#include "commands/dispatcher.hpp"
#include "commands/responder.hpp"
#include "connection/identity.hpp"
#include "log/test_sink.hpp"
#include "support/env_guard.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace remote_desktop_app::commands {
namespace {

using test::call;
using test::json_of;

TEST(DispatcherTest, TableHoldsEveryNameOnce) {
    std::vector<std::string_view> names, settings;
    for (const auto& c : command_table()) {
        // Exactly one of body and setting is set: the two null tests must differ, so both null or
        // both set fails here.
        EXPECT_NE(c.body == nullptr, c.setting == nullptr) << c.name << " needs a body or a setting, not both";
        names.push_back(c.name);
        if (c.setting != nullptr) settings.push_back(c.name);
    }
    // With two settings among the sixteen, fourteen commands have bodies, which matches the
    // fourteen distinct names in the cases of the next test.
    EXPECT_EQ(names.size(), 16u);
    // Compared as an ordered vector, so this also fixes the order of the settings in the table.
    EXPECT_EQ(settings, (std::vector<std::string_view>{"set_fps", "set_quality"}));
    std::sort(names.begin(), names.end());
    // After sorting, equal names sit side by side, so adjacent_find reaching end means no name
    // occurs twice.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// Each task command reaches its own body: on a fresh state (no password, no
// partner, a relay address nobody listens on, no screen) every one gives the
// answer only its body gives, in this order.
TEST(DispatcherTest, EachTaskCommandAnswersFromItsOwnBody) {
    remote_desktop_core::test::EnvGuard env;
    // With no display variables, share_screen cannot reach a screen and fails in X11 capture, as
    // its case expects.
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    env.unset("XDG_SESSION_TYPE");
    test::StateFixture f;
    // get_session_id is expected to report the identity created or read at the fixture's path; its
    // id is JSON-encoded so it compares with the answer's JSON text.
    auto identity = remote_desktop_core::connection::Identity::load_or_create_at(f.identity_path);
    ASSERT_TRUE(identity.has_value());
    const std::string own_id = nlohmann::json(identity->id.to_string()).dump();
    struct Case {
        const char* name;
        const char* body;
        std::string answer;
    };
    // Order matters: has_password answers false before set_password and true after it, and
    // disconnect and go_offline on the fresh state answer null.
    const Case cases[] = {
        {"get_session_id", "{}", own_id},
        {"has_password", "{}", "false"},
        {"check_peer_online", R"({"peerId":"004-512-078"})", "false"},
        {"go_online", "{}", "failure: Сначала задайте пароль доступа"},
        {"share_screen", R"({"peerId":"004-512-078"})",
         "failure: Capture error: Failed to connect to X11: display name missing or invalid"},
        {"start_viewing", R"({"peerId":"004-512-078","password":"secret-1"})",
         "failure: Network error: WebSocket connection failed: Connection refused"},
        {"send_input", R"({"event":{"MouseMove":{"x":1,"y":2}}})", "failure: Connection error: Нет активной сессии"},
        {"next_frame", R"({"knownSeq":0})", "bytes"},
        {"disconnect", "{}", "null"},
        {"go_offline", "{}", "null"},
        {"is_listening", "{}", "false"},
        {"signaling_online", "{}", "false"},
        {"is_sharing", "{}", "false"},
        {"set_password", R"({"password":"secret-1"})", "null"},
        {"has_password", "{}", "true"},
    };
    // Every command with a body must appear among the cases, so adding a body command to the table
    // without a case fails here.
    for (const auto& t : command_table()) {
        if (t.body == nullptr) continue;
        const auto has_case =
            std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.name == t.name; });
        EXPECT_TRUE(has_case) << t.name << " has no case here";
    }
    for (const auto& c : cases) {
        // handled says whether the dispatcher knew the name; outcome holds the answer, which
        // json_of renders as JSON text, failure text, or bytes for next_frame.
        auto r = call(f.state, c.name, c.body);
        ASSERT_TRUE(r.handled) << c.name;
        ASSERT_TRUE(r.outcome.has_value()) << c.name << " gave no answer";
        EXPECT_EQ(json_of(*r.outcome), c.answer) << c.name;
    }
}

TEST(DispatcherTest, NearMissesAreNotHandled) {
    test::StateFixture f;
    // Each differs from a real name by case, surrounding white space, a cut or extra suffix, camel
    // case or a trailing newline, or is empty or a plugin-style name.
    const char* misses[] = {"Get_session_id", "GET_SESSION_ID", "get_session_id ", " get_session_id",
                            "get_session",    "get_session_id\n", "set_fps2",     "set_fp",
                            "setFps",         "",                 "plugin:window|title",};
    for (const auto* name : misses) {
        EXPECT_FALSE(call(f.state, name).handled) << '"' << name << '"';
    }
    // An embedded NUL makes a different name too.
    EXPECT_FALSE(call(f.state, std::string("set_fps\0", 8), R"({"fps":30})").handled);
}

TEST(DispatcherTest, SetFpsClampsAndRefusesBadValues) {
    test::StateFixture f;
    struct Case {
        const char* body;
        std::uint32_t stored;
        const char* answer;
    };
    // Values clamp into 10..60: 0 stores 10, while 1000 and the u32 maximum store 60. A negative
    // or string value fails to parse and leaves fps as it was, so those rows expect the 60 from
    // the row before.
    const Case cases[] = {
        {R"({"fps":0})", 10, "null"},
        {R"({"fps":45})", 45, "null"},
        {R"({"fps":1000})", 60, "null"},
        {R"({"fps":-5})", 60,
         "failure: invalid args `fps` for command `set_fps`: invalid value: integer `-5`, expected u32 at line 1 column 9"},
        {R"({"fps":"30"})", 60,
         "failure: invalid args `fps` for command `set_fps`: invalid type: string \"30\", expected u32 at line 1 column 11"},
        {R"({"fps":10})", 10, "null"},
        {R"({"fps":60})", 60, "null"},
        {R"({"fps":4294967295})", 60, "null"},
    };
    // A fresh state starts at 30 fps.
    EXPECT_EQ(f.state->fps.load(), 30u);
    for (const auto& c : cases) {
        auto r = call(f.state, "set_fps", c.body);
        ASSERT_TRUE(r.handled && r.outcome) << c.body;
        EXPECT_EQ(json_of(*r.outcome), c.answer) << c.body;
        EXPECT_EQ(f.state->fps.load(), c.stored) << c.body;
    }
}

TEST(DispatcherTest, SetQualityClampsToTwo) {
    test::StateFixture f;
    // A fresh state starts at quality 1.
    EXPECT_EQ(f.state->quality.load(), 1u);
    // Quality clamps at 2 with no lower bound: 3 and the u32 maximum store 2, and 0 stores 0.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {R"({"quality":0})", 0}, {R"({"quality":2})", 2}, {R"({"quality":0})", 0},
        {R"({"quality":3})", 2}, {R"({"quality":4294967295})", 2},
    };
    for (const auto& [body, stored] : cases) {
        auto r = call(f.state, "set_quality", body);
        ASSERT_TRUE(r.handled && r.outcome) << body;
        EXPECT_EQ(json_of(*r.outcome), "null");
        EXPECT_EQ(f.state->quality.load(), stored) << body;
    }
    // A missing key fails and leaves the 2 stored by the last case.
    auto missing = call(f.state, "set_quality", "{}");
    EXPECT_EQ(json_of(*missing.outcome),
              "failure: invalid args `quality` for command `set_quality`: command set_quality missing required key quality");
    EXPECT_EQ(f.state->quality.load(), 2u);
}

TEST(DispatcherTest, SettingsAreAnsweredOnTheCallingThread) {
    test::StateFixture f;
    std::thread::id answered_on;
    // Call holds the name, the parsed arguments and the Responder, whose callback records the
    // thread it ran on.
    Call c{"set_fps", *remote_desktop_core::json::parse(R"({"fps":20})"),
           Responder("set_fps", [&](Outcome) { answered_on = std::this_thread::get_id(); })};
    // dispatch returns true for a known name; for a setting, the answer has already been given on
    // this thread by the time it returns.
    ASSERT_TRUE(dispatch(f.state, c));
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

// The co_return makes this a coroutine, so the exception is thrown inside the coroutine body that
// spawn_command runs, not by the call that creates the Task.
remote_desktop_core::runtime::Task<Outcome> throwing_body(AppState&, const Arguments&) {
    throw std::runtime_error("boom");
    co_return failure("unreachable");
}

TEST(DispatcherTest, ACommandThatThrowsAnswersTheInternalErrorAndLogsIt) {
    test::StateFixture f;
    // The sink collects the log messages checked at the end of the test.
    remote_desktop_core::log::TestSink sink;
    std::promise<Outcome> answered;
    Call c{"go_online", *remote_desktop_core::json::parse("{}"),
           Responder("go_online", [&](Outcome o) { answered.set_value(std::move(o)); })};
    // The answer may come from another thread, hence the promise and the bounded wait.
    spawn_command(f.state, throwing_body, std::move(c));
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(json_of(future.get()), "failure: Внутренняя ошибка команды go_online");
    EXPECT_EQ(sink.messages(remote_desktop_core::log::Level::Error),
              std::vector<std::string>{"Команда go_online упала: boom"});
}

TEST(ResponderTest, AnswersOnceAndADroppedOneAnswersAnInternalError) {
    std::vector<std::string> seen;
    {
        Responder r("get_session_id", [&](Outcome o) { seen.push_back(test::json_of(o)); });
        r.answer(Value(nlohmann::json("first")));
        // Only the first answer reaches the callback; this second one is ignored.
        r.answer(Value(nlohmann::json("second")));
        EXPECT_TRUE(r.answered());
    }
    {
        Responder dropped("go_online", [&](Outcome o) { seen.push_back(test::json_of(o)); });
        // Moving passes on the duty to answer: the moved-from responder delivers nothing, and
        // moved delivers the internal error once when it goes out of scope unanswered.
        Responder moved = std::move(dropped);
    }
    // Exactly two deliveries: "first", then one internal error for go_online.
    EXPECT_EQ(seen, (std::vector<std::string>{R"("first")", "failure: " + internal_error("go_online")}));
}

TEST(ResponderTest, DeliversOnTheContextsOwnThread) {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::promise<std::thread::id> loop_thread;
    std::thread owner([&] {
        // Pushing the context as this thread's default and running its loop makes this thread the
        // one that iterates the context.
        g_main_context_push_thread_default(context);
        loop_thread.set_value(std::this_thread::get_id());
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    // Waiting for the id ensures the context is pushed before any answer is sent.
    const auto owner_id = loop_thread.get_future().get();

    std::promise<std::thread::id> delivered;
    {
        // Given a context, the responder hands the callback to that context instead of calling it
        // on the answering thread.
        Responder r("has_password", [&](Outcome) { delivered.set_value(std::this_thread::get_id()); }, context);
        // The responder moves into a separate thread and answers there; the delivery must still
        // arrive on the owner thread.
        std::thread([r = std::move(r)]() mutable { r.answer(Value(nlohmann::json(true))); }).join();
    }
    auto future = delivered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), owner_id);

    // The loop must quit before the join, or the owner thread would keep running it.
    g_main_loop_quit(loop);
    owner.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

// The window tests pump the main loop by hand: between two iterations no
// thread holds the context, and an answer from a worker must still wait for
// the main thread instead of running on the worker.
TEST(ResponderTest, AnAnswerFromAWorkerWaitsForTheMainThreadWhenNoOneHoldsTheContext) {
    // The default context, as the shell's: it is the worker's thread default too.
    GMainContext* context = g_main_context_default();
    std::vector<std::thread::id> delivered_on;
    {
        // The worker answers and finishes while nobody iterates the default context, so the
        // callback can only be queued.
        Responder r("has_password", [&](Outcome) { delivered_on.push_back(std::this_thread::get_id()); }, context);
        std::thread([r = std::move(r)]() mutable { r.answer(Value(nlohmann::json(true))); }).join();
    }
    // Nothing delivered yet: the worker did not run the callback itself.
    EXPECT_TRUE(delivered_on.empty());
    // Iterate without blocking until no source is dispatched, which runs the queued delivery on
    // this thread.
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_EQ(delivered_on, std::vector<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace remote_desktop_app::commands
