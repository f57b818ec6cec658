/*
 * Tests the bridge between page requests and command handlers. route_call checks a call's body and
 * the access list before handing the call to a dispatcher; to_reply turns an Outcome into a
 * status, a content type and body bytes; command_name decodes a command from a bridge URL path.
 * route() wires up a one-command dispatcher and a Responder that records the reply as text, so
 * each case compares a single string.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace remote_desktop_app::shell {
namespace {

using commands::Outcome;
using commands::Value;

// Views the string's bytes without copying them, so the string must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Routes one call through a dispatcher that knows only "echo".
struct Routed {
    std::string answer;
    int dispatched = 0;
};

Routed route(std::string name, std::string_view body) {
    Routed r;
    const auto access = AccessList::build();
    // Counts every call that reaches it, so `dispatched` shows whether a call got past the checks;
    // it answers only "echo", replying with its arguments as JSON, and returns false for any other
    // name.
    const Dispatcher dispatcher = [&](commands::Call& call) {
        ++r.dispatched;
        if (call.name != "echo") return false;
        call.responder.answer(Value(call.args.to_json()));
        return true;
    };
    // The reply is flattened to "STATUS CONTENT-TYPE BODY".
    commands::Responder responder(name, [&](Outcome o) {
        const auto reply = to_reply(o);
        r.answer = std::to_string(reply.status) + " " + reply.content_type + " " +
                   std::string(reply.body.begin(), reply.body.end());
    });
    route_call(dispatcher, access, std::move(name), bytes(body), std::move(responder));
    return r;
}

TEST(BridgeTest, RoutesByNameAndRefusesBadBodies) {
    struct Case {
        const char* name;
        std::string body;
        const char* answer;
        int dispatched;
    };
    // The 6 bytes of {"x":" and the 2 bytes of "} wrap the 'a's, so big is 8 bytes over
    // kMaxCallBody and limit is exactly kMaxCallBody long.
    const std::string big = R"({"x":")" + std::string(kMaxCallBody, 'a') + R"("})";
    const std::string limit = R"({"x":")" + std::string(kMaxCallBody - 8, 'a') + R"("})";
    // Granted plugin keys that the dispatcher never sees come back as not found, and ungranted
    // ones as not allowed by ACL; the trailing space in "title " is kept in the message, giving
    // two spaces. Bodies that are not a single JSON object or not UTF-8 are refused before
    // dispatch, and the size check comes before the not-found answer.
    const Case cases[] = {
        {"echo", R"({"a":[1,"ж"]})", R"(200 application/json {"a":[1,"ж"]})", 1},
        {"nope", "{}", "400 text/plain; charset=utf-8 Command nope not found", 1},
        {"plugin:window|title", "{}", "400 text/plain; charset=utf-8 Command plugin:window|title not found", 0},
        {"plugin:store|get", "{}", "400 text/plain; charset=utf-8 Command plugin:store|get not found", 0},
        {"plugin:window|set_title", "{}",
         "400 text/plain; charset=utf-8 Command plugin:window|set_title not allowed by ACL", 0},
        {"plugin:window|title ", "{}", "400 text/plain; charset=utf-8 Command plugin:window|title  not allowed by ACL", 0},
        {"echo", "[]", "400 text/plain; charset=utf-8 Command echo refused: its arguments are not a JSON object", 0},
        {"echo", "3", "400 text/plain; charset=utf-8 Command echo refused: its arguments are not a JSON object", 0},
        {"echo", "", "400 text/plain; charset=utf-8 Command echo refused: its arguments are not a JSON object", 0},
        {"echo", "{", "400 text/plain; charset=utf-8 Command echo refused: its arguments are not a JSON object", 0},
        {"echo", "{} {}", "400 text/plain; charset=utf-8 Command echo refused: its arguments are not a JSON object", 0},
        {"echo", "{\"a\":\"\xff\"}", "400 text/plain; charset=utf-8 Command echo refused: its arguments are not UTF-8", 0},
        {"echo", big, "400 text/plain; charset=utf-8 Command echo refused: its arguments are larger than 1 MiB", 0},
        {"plugin:window|title", big,
         "400 text/plain; charset=utf-8 Command plugin:window|title refused: its arguments are larger than 1 MiB", 0},
    };
    for (const auto& c : cases) {
        const auto r = route(c.name, c.body);
        EXPECT_EQ(r.answer, c.answer) << c.name << " " << c.body.substr(0, 40);
        EXPECT_EQ(r.dispatched, c.dispatched) << c.name;
    }
    ASSERT_EQ(limit.size(), kMaxCallBody);
    // A body of exactly kMaxCallBody bytes is accepted, so the limit is inclusive; only the
    // 21-character status and type prefix is compared, not the megabyte body.
    EXPECT_EQ(route("echo", limit).answer.substr(0, 21), "200 application/json ");
}

TEST(BridgeTest, AnswersCarryJsonBytesOrTheFailureText) {
    // A JSON value is written as JSON text with status 200, a byte vector goes out unchanged as
    // octet-stream, and a failure's text becomes a plain-text 400 body.
    const auto json = to_reply(Value(nlohmann::json(nullptr)));
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.content_type, "application/json");
    EXPECT_EQ(std::string(json.body.begin(), json.body.end()), "null");

    const std::vector<std::uint8_t> raw{0, 1, 2, 255};
    const auto data = to_reply(Value(raw));
    EXPECT_EQ(data.status, 200);
    EXPECT_EQ(data.content_type, "application/octet-stream");
    EXPECT_EQ(data.body, raw);

    const auto failed = to_reply(commands::failure("Сначала задайте пароль доступа"));
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(std::string(failed.body.begin(), failed.body.end()), "Сначала задайте пароль доступа");

    // The page leaves the view on this status, whatever the text says.
    const auto gone = to_reply(commands::session_gone("Connection error: Нет активной сессии"));
    // session_gone differs from failure only in its status, 410 instead of 400.
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(std::string(gone.body.begin(), gone.body.end()), "Connection error: Нет активной сессии");
}

TEST(BridgeTest, DecodesTheCommandNameOfABridgePath) {
    // Percent escapes are decoded, for example %3A to ':' and %7C to '|'. An incomplete or non-hex
    // escape, or a path outside the exact /__ipc/ prefix, gives no name, while the bare prefix
    // gives an empty one.
    EXPECT_EQ(command_name("/__ipc/get_session_id"), "get_session_id");
    EXPECT_EQ(command_name("/__ipc/plugin%3Awindow%7Ctitle"), "plugin:window|title");
    EXPECT_EQ(command_name("/__ipc/a%20b%2F"), "a b/");
    EXPECT_EQ(command_name("/__ipc/"), "");
    EXPECT_EQ(command_name("/__ipc/x%2"), std::nullopt);
    EXPECT_EQ(command_name("/__ipc/x%zz"), std::nullopt);
    EXPECT_EQ(command_name("/index.html"), std::nullopt);
    EXPECT_EQ(command_name("/__ipcx/a"), std::nullopt);
}

}  // namespace
}  // namespace remote_desktop_app::shell
