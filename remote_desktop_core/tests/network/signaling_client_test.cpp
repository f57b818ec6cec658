/*
 * These tests drive SignalingClient against an in-process TestRelay, over both ws and wss. They
 * judge the client only by what can be seen from outside: the frames the relay received, the lines
 * in a log::TestSink and the online flag. Together they cover registering first on each
 * connection, growing reconnect pauses, waits that skip messages or end on a server error, the
 * limits of the incoming queue, certificate checks, connect timeouts and keep-alive. Two local
 * socket helpers stand in for broken servers: BlackHole accepts TCP but never answers, and
 * FreezableProxy goes silent partway through a connection. Most cases shrink the limits with
 * ScopedTimeouts for their own duration.
 */
#include "signaling_test_helpers.hpp"

#include "log/log.hpp"
#include "runtime/task.hpp"
#include "support/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace remote_desktop_core::network::test {
namespace {

using log::Level;
using runtime::block_on;
using remote_desktop_core::test::TestRelay;

// Prefix of the warning logged before each reconnect pause; the pause follows as 1s, 2s and so on.
// That figure is the same whatever reconnect_unit a case sets (4 ms or 20 ms), and lines() selects
// warnings by this prefix.
constexpr std::string_view kPause = "Нет связи с сигналингом, следующая попытка через ";
// Prefix of the warning logged when a reconnect attempt fails; the error's text follows it.
constexpr std::string_view kRetryFailed = "Переподключиться не вышло: ";
// The number the client under test registers as; frame() also hard-codes it as the "to" of every
// frame.
const std::string kOwn = "111-111-111";
const std::string kPeer = "222-222-222";

// Reconnect pauses scale with unit, and the websocket connect is capped at 2 s. Every other field
// keeps the value a default-constructed Timeouts has.
runtime::Timeouts short_timeouts(runtime::Duration unit) {
    runtime::Timeouts t;
    t.reconnect_unit = unit;
    t.websocket_connect = 2s;
    return t;
}

// Builds a frame addressed to kOwn. An empty from becomes JSON null, any other from becomes a
// quoted string, and payload is pasted in as raw JSON. For example, frame("offer", "222-222-222")
// gives {"type":"offer","from":"222-222-222","to":"111-111-111","payload":null}. type and from are
// inserted without escaping, so callers pass text that is already valid inside a JSON string.
std::string frame(std::string_view type, std::string_view from, std::string_view payload = "null") {
    return fmt::format(R"({{"type":"{}","from":{},"to":"111-111-111","payload":{}}})", type,
                       from.empty() ? "null" : fmt::format("\"{}\"", from), payload);
}

// kOwn's client connected to a relay of its own and registered there, the
// opening most cases share. The sink is made before the relay and outlives
// it; the limits hold from the first connect to the last close.
struct Registered {
    // t defaults to the limits already in force, so a Registered built without a second argument
    // keeps them unchanged.
    explicit Registered(TestRelay::Config config, runtime::Timeouts t = runtime::timeouts())
        : limits(t), relay(std::move(config)), client(make_client(relay.url(), kOwn)) {
        const bool connected = connect(*client).has_value();
        EXPECT_TRUE(connected);
        // If connect fails, id stays empty; every caller stops at ASSERT_TRUE(own.id) before using
        // it.
        if (connected) id = relay.wait_registered(kOwn);
    }

    runtime::ScopedTimeouts limits;
    log::TestSink sink;
    TestRelay relay;
    std::shared_ptr<SignalingClient> client;
    std::optional<std::uint64_t> id;  // the relay's connection
};

// Every case runs over ws and over wss (a test CA trusted through SSL_CERT_FILE).
class SignalingClientTest : public ::testing::TestWithParam<bool> {
protected:
    // The test parameter chooses between a plain and a TLS relay; every other config field keeps
    // its default.
    TestRelay::Config config() const {
        TestRelay::Config c;
        c.secure = GetParam();
        return c;
    }
    // A relay that answers each registration it takes with "ice-config": the
    // sign that the registration was taken.
    TestRelay::Config answering() const {
        TestRelay::Config c = config();
        // An empty JSON object is enough for the relay to send ice-config; with std::nullopt, as
        // in WaitForIceConfig, it sends none.
        c.ice_config = nlohmann::json::object();
        return c;
    }
};

// The name generator turns the bool parameter into the test-name suffixes ws and wss.
INSTANTIATE_TEST_SUITE_P(Transports, SignalingClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// Register must be the first frame on every connection, and sends succeed only between a
// registration and the next loss.
TEST_P(SignalingClientTest, RegistersFirstOnEveryConnectionAndSendsOnlyWhileRegistered) {
    runtime::ScopedTimeouts limits(short_timeouts(20ms));
    log::TestSink sink;
    TestRelay relay(answering());
    auto client = make_client(relay.url(), kOwn);

    // With no connection yet, send_to fails at once with Not connected rather than holding the
    // message.
    auto early = block_on(client->send_to(kPeer, "offer", {{"sdp", "v=0"}}));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().to_string(), "Network error: Not connected");

    ASSERT_TRUE(connect(*client));
    auto first = relay.wait_registered(kOwn);
    ASSERT_TRUE(first);
    // The register frame carries kOwn as from, with null to and null payload, and its keys come in
    // this order.
    const std::string registration = R"({"type":"register","from":"111-111-111","to":null,"payload":null})";
    EXPECT_EQ(relay.texts(*first).at(0), registration);
    EXPECT_TRUE(sink.contains(Level::Info, "Connecting to signaling server at " + relay.url()));
    EXPECT_TRUE(eventually([&] { return sink.contains(Level::Info, "Registered with signaling server as 111-111-111"); }));

    // Lost, and the server is unreachable: sends fail until the next registration.
    relay->stop_listening();
    // Listening stops before the close, so every reconnect attempt is refused and the client stays
    // offline long enough for the send below to be tried.
    relay->close(*first, true);
    // The pause warning shows the client has already noticed the loss before the send is
    // attempted.
    ASSERT_TRUE(eventually([&] { return !lines(sink, Level::Warn, kPause).empty(); }));
    auto lost = block_on(client->send_to(kPeer, "offer", {{"sdp", "v=0"}}));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().to_string(), "Network error: Not connected");

    relay->start_listening();
    // The earlier connection's id is passed so that only a new registration ends the wait.
    auto second = relay.wait_registered(kOwn, *first);
    ASSERT_TRUE(second);
    // The back-online message is awaited before sending, because sends fail until the new
    // registration is complete.
    ASSERT_TRUE(eventually([&] { return sink.contains(Level::Info, "Сигналинг снова на связи"); }));
    ASSERT_TRUE(block_on(client->send_to(kPeer, "offer", {{"sdp", "v=0\r\no=-"}})));
    // Waits for two texts on the new connection: register, then the offer. In the text the relay
    // holds, the sdp's CR LF appears as the JSON escapes \r\n.
    ASSERT_TRUE(relay.wait_texts(*second, 2));
    auto texts = relay.texts(*second);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], registration);
    EXPECT_EQ(texts[1], R"({"type":"offer","from":"111-111-111","to":"222-222-222","payload":{"sdp":"v=0\r\no=-"}})");
}

// borrow() reads the flag's current value. A handle taken before connect still sees later changes,
// as wait_online(before, true) shows.
TEST_P(SignalingClientTest, OnlineFlagFollowsLossAndReconnection) {
    runtime::ScopedTimeouts limits(short_timeouts(100ms));
    log::TestSink sink;
    TestRelay relay(config());
    auto client = make_client(relay.url(), kOwn);
    auto before = client->online();
    EXPECT_FALSE(before.borrow());

    ASSERT_TRUE(connect(*client));
    auto late = client->online();
    EXPECT_TRUE(late.borrow());
    EXPECT_TRUE(wait_online(before, true));

    auto first = relay.wait_registered(kOwn);
    ASSERT_TRUE(first);
    // close(id, true) sends a close frame, which the client logs as the server closing the
    // connection. The flag then drops and comes back as the client reconnects by itself.
    relay->close(*first, true);
    EXPECT_TRUE(wait_online(late, false));
    EXPECT_TRUE(wait_online(late, true));
    EXPECT_TRUE(sink.contains(Level::Info, "Сигналинг закрыл соединение"));

    // Gone without a close frame: lost and back again the same way.
    auto second = relay.wait_registered(kOwn, *first);
    ASSERT_TRUE(second);
    // Closing without a close frame also takes the client offline and back, but does not log the
    // server-closed line a second time, so the count below stays at 1.
    relay->close(*second, false);
    EXPECT_TRUE(wait_online(late, false));
    EXPECT_TRUE(wait_online(late, true));
    EXPECT_TRUE(relay.wait_registered(kOwn, *second));
    EXPECT_EQ(sink.count("Сигналинг закрыл соединение"), 1u);
}

// Reconnect pauses double from one unit up to a cap of thirty units, and the series starts over
// after a successful registration.
TEST_P(SignalingClientTest, PausesGrowToThirtyUnitsAndStartAgainAfterSuccess) {
    Registered own(answering(), short_timeouts(4ms));
    ASSERT_TRUE(own.id);

    // With listening stopped, every retry is refused, so an uninterrupted series of pauses builds
    // up in the log.
    own.relay->stop_listening();
    own.relay->close(*own.id, false);
    // Seven pauses cover the doubling 1, 2, 4, 8 and 16, the cap of 30 where doubling would give
    // 32, and a second 30 that shows the cap holds.
    ASSERT_TRUE(eventually([&] { return lines(own.sink, Level::Warn, kPause).size() >= 7; }));
    auto pauses = lines(own.sink, Level::Warn, kPause);
    const std::vector<std::string> series = {"1s", "2s", "4s", "8s", "16s", "30s", "30s"};
    for (std::size_t i = 0; i < series.size(); ++i) EXPECT_EQ(pauses[i], std::string(kPause) + series[i]);
    auto failures = lines(own.sink, Level::Warn, kRetryFailed);
    ASSERT_FALSE(failures.empty());
    // The first failed retry reports the refused TCP connect.
    EXPECT_EQ(failures[0], std::string(kRetryFailed) + "Network error: WebSocket connection failed: Connection refused");

    own.relay->start_listening();
    auto second = own.relay.wait_registered(kOwn, *own.id);
    ASSERT_TRUE(second);
    ASSERT_TRUE(eventually([&] { return own.sink.contains(Level::Info, "Сигналинг снова на связи"); }));
    // before counts the pauses logged so far, so the new series is read from its own start.
    const auto before = lines(own.sink, Level::Warn, kPause).size();
    own.relay->stop_listening();
    own.relay->close(*second, true);
    ASSERT_TRUE(eventually([&] { return lines(own.sink, Level::Warn, kPause).size() >= before + 2; }));
    pauses = lines(own.sink, Level::Warn, kPause);
    // Once a registration has succeeded, the next series starts again at one unit.
    EXPECT_EQ(pauses[before], std::string(kPause) + "1s");
    EXPECT_EQ(pauses[before + 1], std::string(kPause) + "2s");
}

// Two waits for different types share one client. Each incoming message goes to one waiter in
// turn, and a type that waiter does not want is dropped (and logged at debug) rather than handed
// to the other waiter.
TEST_P(SignalingClientTest, ConcurrentWaitsTakeMessagesInTurn) {
    Registered own(config());
    ASSERT_TRUE(own.id);

    // The flags are atomic because the strand writes them while the test thread polls them. from
    // is written before done and read only after done is seen true, so the read is ordered after
    // the write.
    struct Outcome {
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        std::string from;
    };
    Outcome wants_a;
    Outcome wants_b;
    // out must outlive the task; the test waits for both done flags before its Outcomes go out of
    // scope.
    auto waiter = [](std::shared_ptr<SignalingClient> c, std::string type, Outcome& out) -> runtime::Task<void> {
        out.started = true;
        auto m = co_await c->wait_for_any(type);
        if (m) out.from = m->from.value_or("");
        out.done = true;
    };
    // One strand for both, so the first asks first.
    auto strand = runtime::make_strand();
    auto a = runtime::TaskHandle::spawn(strand, waiter(own.client, "a", wants_a));
    auto b = runtime::TaskHandle::spawn(strand, waiter(own.client, "b", wants_b));
    // Both must be parked (a on the queue, b on its lock) before anything
    // arrives, or a could take two messages before b asks.
    ASSERT_TRUE(eventually([&] { return wants_a.started && wants_b.started; }));

    // b to the a-waiter (dropped), a to the b-waiter (dropped), then each gets its own.
    for (auto [type, from] : {std::pair{"b", "1"}, {"a", "2"}, {"a", "3"}, {"b", "4"}}) {
        // Traced with the from values: the a-waiter drops 1 and the b-waiter drops 2, so a ends
        // with 3 and b ends with 4.
        ASSERT_TRUE(own.relay->send_text(*own.id, frame(type, from)));
    }
    ASSERT_TRUE(eventually([&] { return wants_a.done && wants_b.done; }));
    EXPECT_EQ(wants_a.from, "3");
    EXPECT_EQ(wants_b.from, "4");
    // Exactly the two drops are logged at debug, and in this order.
    EXPECT_EQ(own.sink.messages(Level::Debug),
              (std::vector<std::string>{"Ждём a, пропускаем b", "Ждём b, пропускаем a"}));
}

// A server error, which has no from, ends a wait for any other type. A reason that is missing or
// not a string gives a fixed text.
TEST_P(SignalingClientTest, ErrorMessageEndsAnyOtherWait) {
    struct Case {
        std::string payload;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"reason":"busy"})", "Network error: Сигналинг отказал: busy"},
        {"null", "Network error: Сигналинг отказал: причина не указана"},
        {R"({"reason":7})", "Network error: Сигналинг отказал: причина не указана"},
    };
    Registered own(config());
    ASSERT_TRUE(own.id);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // An offer from a third number arrives first and is skipped, which is counted below; then
        // the error ends the wait.
        ASSERT_TRUE(own.relay->send_text(*own.id, frame("offer", "333-333-333", R"({"sdp":"x"})")));
        ASSERT_TRUE(own.relay->send_text(*own.id, frame("error", "", c.payload)));
        auto r = block_on(own.client->wait_for_message("offer", kPeer));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.expected);
    }
    // One skip line per case, so three in all.
    EXPECT_EQ(own.sink.count("Ждём offer от 222-222-222, пропускаем offer"), cases.size());
    EXPECT_EQ(own.sink.count("Received signaling message: error"), cases.size());

    // A wait for "error" itself gets the message; an "offer" without "from" never matches.
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("error", "", R"({"reason":"x"})")));
    // A wait for the type error receives the error as an ordinary message instead of failing on
    // it.
    auto error = block_on(own.client->wait_for_any("error"));
    ASSERT_TRUE(error);
    EXPECT_EQ(reason_of(*error), "x");
    // The offer without from is skipped, so the wait returns the following one from kPeer, whose
    // sdp is y.
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("offer", "", R"({"sdp":"x"})")));
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("offer", kPeer, R"({"sdp":"y"})")));
    auto offer = block_on(own.client->wait_for_message("offer", kPeer));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->payload, (nlohmann::json{{"sdp", "y"}}));
}

// The server's "error" names no request: it is taken for the answer to what
// was written last. A refusal that could not be delivered changes nothing.
TEST_P(SignalingClientTest, AnErrorIsTakenForWhatItAnswers) {
    Registered own(config(), short_timeouts(50ms));
    ASSERT_TRUE(own.id);
    // Taking the ice-config first leaves the queue empty for what follows.
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("ice-config", "", "null")));
    ASSERT_TRUE(block_on(own.client->wait_for_any("ice-config")));

    // Three refusals to numbers that are gone: one line, then the count.
    for (const char* gone : {"333-333-333", "444-444-444", "555-555-555"}) {
        // Each refusal, a payload with reason and attempt, goes to a number with no registration.
        // The errors that come back are matched to the refusal written last, so they only produce
        // log lines: one with the reason, then a count of 3.
        ASSERT_TRUE(block_on(own.client->send_to(gone, "offer", {{"reason", "busy"}, {"attempt", "a1"}})));
    }
    // Four texts means register plus the three refusals; waiting for them keeps the errors ahead
    // of the offer.
    ASSERT_TRUE(eventually([&] { return own.relay.texts(*own.id).size() == 4; }));
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("offer", kPeer, R"({"sdp":"x"})")));
    auto offer = block_on(own.client->wait_for_message("offer", kPeer));
    // The offer wait still succeeds, so none of the three errors was taken as a failure of this
    // wait.
    ASSERT_TRUE(offer) << offer.error().to_string();
    EXPECT_EQ(own.sink.count("Отказ не доставлен, сигналинг ответил: peer offline"), 1u);
    EXPECT_EQ(own.sink.count("Не доставлено отказов подряд: 3"), 1u);

    // What the partner was sent, refused, ends the wait for its reply.
    ASSERT_TRUE(block_on(own.client->send_to("333-333-333", "offer", {{"sdp", "v=0"}})));
    auto answer = block_on(own.client->wait_for_message("answer", "333-333-333"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "Network error: Сигналинг отказал: peer offline");
    // Refusals leave the flag online and produce no warnings.
    EXPECT_TRUE(own.client->online().borrow());
    EXPECT_TRUE(own.sink.messages(Level::Warn).empty());
}

// A number bound to another identity: each registration is refused, and the
// client keeps trying with growing pauses, offline meanwhile.
TEST_P(SignalingClientTest, ARefusedRegistrationIsRetriedWithGrowingPausesAndShownOffline) {
    runtime::ScopedTimeouts limits(short_timeouts(20ms));
    TestRelay relay(answering());
    auto owner = make_client(relay.url(), kOwn);
    // The first client registers kOwn with a proof; a second client for the same number has none.
    owner->set_registration_proof("the owner's proof");
    ASSERT_TRUE(connect(*owner));
    // The owner receiving ice-config shows the relay took its registration.
    ASSERT_TRUE(block_on(owner->wait_for_ice_config(5s)));

    // The sink starts after the owner has registered, so the owner's registration line is not
    // counted in the check below.
    log::TestSink sink;
    auto squatter = make_client(relay.url(), kOwn);
    ASSERT_TRUE(connect(*squatter));
    // The refusal ends the second client's pending wait with the server's reason.
    auto refused = block_on(squatter->wait_for_any("offer"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Network error: Сигналинг отказал: number belongs to another identity: register needs its proof");
    auto flag = squatter->online();
    EXPECT_FALSE(flag.borrow());
    constexpr std::string_view kRefused = "Сигналинг не принял регистрацию: ";
    // A refused registration has its own warning with pauses of 1s, 2s and 4s; the kPause line
    // must not appear for it.
    ASSERT_TRUE(eventually([&] { return lines(sink, Level::Warn, kRefused).size() >= 3; }));
    const auto said = lines(sink, Level::Warn, kRefused);
    const std::string why = "number belongs to another identity: register needs its proof";
    EXPECT_EQ(said[0], std::string(kRefused) + why + ", следующая попытка через 1s");
    EXPECT_EQ(said[1], std::string(kRefused) + why + ", следующая попытка через 2s");
    EXPECT_EQ(said[2], std::string(kRefused) + why + ", следующая попытка через 4s");
    EXPECT_TRUE(lines(sink, Level::Warn, kPause).empty());
    // Refused, the registrations are never said to have been made.
    EXPECT_EQ(sink.count("Registered with signaling server as 111-111-111"), 0u);
    EXPECT_EQ(sink.count("Сигналинг снова на связи"), 0u);
}

TEST_P(SignalingClientTest, WaitForIceConfig) {
    runtime::ScopedTimeouts limits(short_timeouts(20ms));
    constexpr std::string_view kFailed = "Сигналинг оборвался до ice-config: ";
    constexpr std::string_view kNone = "Сигналинг не прислал ice-config, берём настройки из окружения";
    // A minimal server list that the relay or the test sends as the ice-config payload.
    const nlohmann::json servers = {{"iceServers", nlohmann::json::array({{{"urls", {"stun:127.0.0.1:3478"}}}})}};
    struct Case {
        std::string name;
        std::optional<nlohmann::json> relay_sends;  // none: the relay sends no "ice-config"
        std::vector<std::string> before;            // frames the test sends first
        std::optional<nlohmann::json> expected;
        std::vector<std::string> warnings;
    };
    // Expected outcomes: a payload is returned as it is; a null payload gives nullopt; a
    // connect-request that arrives first is skipped; an error that arrives first is a refused
    // registration; and no ice-config at all means waiting out the limit and falling back to the
    // environment with a warning.
    const std::vector<Case> cases = {
        {"payload", servers, {}, servers, {}},
        {"no payload", nlohmann::json(nullptr), {}, std::nullopt, {}},
        {"connect-request dropped", std::nullopt,
         {frame("connect-request", kPeer, "{}"), frame("ice-config", "", servers.dump())}, servers, {}},
        // Before anything else, it refuses the registration: the client says so and tries again.
        {"error", std::nullopt, {frame("error", "", R"({"reason":"busy"})")}, std::nullopt,
         {"Сигналинг не принял регистрацию: busy, следующая попытка через 1s",
          std::string(kFailed) + "Network error: Сигналинг отказал: busy"}},
        {"nothing", std::nullopt, {}, std::nullopt, {std::string(kNone)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config();
        cfg.ice_config = c.relay_sends;
        Registered own(cfg);
        ASSERT_TRUE(own.id);
        for (const auto& f : c.before) ASSERT_TRUE(own.relay->send_text(*own.id, f));
        // Only the case with no ice-config waits out its limit, so it gets a short 100 ms; the
        // others end early and get 5 s of slack.
        auto limit = c.warnings == std::vector<std::string>{std::string(kNone)} ? 100ms : 5s;
        auto payload = block_on(own.client->wait_for_ice_config(limit));
        EXPECT_EQ(payload, c.expected);
        // Warnings must match exactly, so the first three cases must log none.
        EXPECT_EQ(own.sink.messages(Level::Warn), c.warnings);
        if (c.name == "connect-request dropped") {
            EXPECT_TRUE(own.sink.contains(Level::Debug, "Ждём ice-config, пропускаем connect-request"));
        }
    }
}

TEST_P(SignalingClientTest, UnreadableTextIsLoggedAndBinaryIgnoredWhileConnectionStaysUp) {
    Registered own(config());
    ASSERT_TRUE(own.id);

    // Unparsable text and a frame without type each produce a parse warning. The binary frame is
    // ignored without a word, so the next recv returns the offer.
    ASSERT_TRUE(own.relay->send_text(*own.id, "not json"));
    ASSERT_TRUE(own.relay->send_text(*own.id, R"({"from":"222-222-222"})"));
    ASSERT_TRUE(own.relay->send_binary(*own.id, std::string(2, '\0') + R"({"type":"from-binary"})"));
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("offer", kPeer, R"({"sdp":"x"})")));
    auto m = block_on(own.client->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "offer");

    const auto warnings = own.sink.messages(Level::Warn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to parse signaling message: ")) << warnings[0];
    // The reader's position points at the closing brace: the text {"from":"222-222-222"} is 22
    // characters long.
    EXPECT_EQ(warnings[1], "Failed to parse signaling message: missing field `type` at line 1 column 22");
    EXPECT_TRUE(own.client->online().borrow());
    // accepted stays at 1, so none of these frames dropped the connection.
    EXPECT_EQ(own.relay->observed().accepted, 1u);
    ASSERT_TRUE(block_on(own.client->send_to(kPeer, "answer", {{"sdp", "y"}})));
}

TEST_P(SignalingClientTest, InvalidUtf8TextIsAReadErrorAndTheClientReconnects) {
    Registered own(config(), short_timeouts(10ms));
    ASSERT_TRUE(own.id);
    // A text frame containing the byte 0xff is not valid UTF-8. The client treats it as a read
    // error, drops the connection and registers again.
    ASSERT_TRUE(own.relay->send_text(*own.id, "{\"type\":\"\xff\"}"));
    EXPECT_TRUE(own.relay.wait_registered(kOwn, *own.id));
    auto errors = lines(own.sink, Level::Warn, "WebSocket error: ");
    // Exactly one WebSocket error warning is logged for it.
    ASSERT_EQ(errors.size(), 1u);
}

TEST_P(SignalingClientTest, ReleasingTheClientInAPauseStopsAllAttempts) {
    // 250 ms units make the first pause long enough to release the client inside it.
    const auto unit = 250ms;
    Registered own(config(), short_timeouts(unit));
    ASSERT_TRUE(own.id);
    auto online = own.client->online();

    own.relay->stop_listening();
    own.relay->close(*own.id, false);
    ASSERT_TRUE(eventually([&] { return !lines(own.sink, Level::Warn, kPause).empty(); }));
    // After the test's reference is dropped, listening resumes, yet no further connection may
    // reach the relay.
    own.client.reset();
    own.relay->start_listening();
    // Released in the first pause of one unit: no attempt may follow.
    EXPECT_FALSE(own.relay->wait_until([](const auto& o) { return o.accepted > 1; }, 3 * unit));
    EXPECT_EQ(own.sink.count("Connecting to signaling server at " + own.relay.url()), 1u);
    EXPECT_TRUE(lines(own.sink, Level::Warn, kRetryFailed).empty());
    EXPECT_EQ(lines(own.sink, Level::Warn, kPause).size(), 1u);
    // The flag keeps its last value; its senders are gone.
    EXPECT_FALSE(online.borrow());
    // changed() fails at once rather than hanging, because nothing can update the flag any more.
    EXPECT_FALSE(block_on(online.changed()));
}

TEST(SignalingClient, VerifiesTheServerCertificate) {
    struct Case {
        std::string name;
        bool trust;
        std::vector<std::string> names;
        bool connects;
    };
    // The relay's certificate must chain to the test CA and name the host it is reached by:
    // untrusted fails, a trusted CA with the wrong name fails, and a trusted CA with a matching IP
    // entry connects.
    const std::vector<Case> cases = {
        {"system store only", false, {"IP:127.0.0.1"}, false},
        {"trusted CA, other name", true, {"DNS:other.example"}, false},
        {"trusted CA, IP address", true, {"IP:127.0.0.1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay::Config cfg;
        cfg.secure = true;
        cfg.trust = c.trust;
        cfg.names = c.names;
        TestRelay relay(cfg);
        auto client = make_client(relay.url(), kOwn);
        auto r = connect(*client);
        EXPECT_EQ(r.has_value(), c.connects);
        // Only failures are inspected; each must come from certificate verification and must leave
        // the client offline.
        if (!c.connects && !r) {
            EXPECT_TRUE(r.error().to_string().starts_with(
                "Network error: WebSocket connection failed: certificate verify failed"))
                << r.error().to_string();
            EXPECT_FALSE(client->online().borrow());
        }
    }

    // A host name is checked too, and sent as SNI.
    TestRelay::Config cfg;
    cfg.secure = true;
    cfg.names = {"DNS:localhost"};
    TestRelay relay(cfg);
    auto by_name = make_client("wss://localhost:" + std::to_string(relay->port()) + "/morvik/ws", kOwn);
    EXPECT_TRUE(connect(*by_name));
    auto by_address = make_client(relay.url(), kOwn);
    EXPECT_FALSE(connect(*by_address));
}

// A listening socket that never accepts: TCP connects, nothing ever answers.
class BlackHole {
public:
    // Binds to loopback port 0 so the kernel picks a free port, then reads it back with
    // getsockname. The kernel completes TCP handshakes into the listen backlog, but no data is
    // ever read or written.
    BlackHole() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("black hole socket");
        }
        port_ = ntohs(a.sin_port);
    }
    ~BlackHole() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The TCP connect succeeds into the black hole's backlog, so only the 200 ms websocket_connect
// limit ends the attempt while the handshake waits for a reply that never comes.
TEST_P(SignalingClientTest, ConnectGivesUpAfterItsTimeLimit) {
    runtime::Timeouts t;
    t.websocket_connect = 200ms;
    runtime::ScopedTimeouts limits(t);
    TestRelay relay(config());  // for the trusted CA only
    BlackHole hole;
    auto client = make_client(fmt::format("{}://127.0.0.1:{}/morvik/ws", GetParam() ? "wss" : "ws", hole.port()), kOwn);
    auto r = connect(*client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Network error: WebSocket connection failed: The socket was closed due to a timeout");
}

TEST(SignalingClient, LogsTheUrlWithoutCredentials) {
    log::TestSink sink;
    TestRelay relay;
    const std::string host = "127.0.0.1:" + std::to_string(relay->port());
    auto client = make_client("ws://user:secret@" + host + "/morvik/ws?token=abc#part", kOwn);
    ASSERT_TRUE(connect(*client));
    // The logged URL drops the user:secret@ part, the ?token=abc query and the #part fragment.
    EXPECT_TRUE(sink.contains(Level::Info, "Connecting to signaling server at ws://" + host + "/morvik/ws"));
    for (const auto& m : sink.messages()) {
        EXPECT_EQ(m.find("secret"), std::string::npos) << m;
        EXPECT_EQ(m.find("token"), std::string::npos) << m;
    }
}

TEST(SignalingClient, NotConnectedAndConnectionClosed) {
    log::TestSink sink;
    auto never = make_client("ws://127.0.0.1:1/morvik/ws", kOwn);
    // Before any connect, send fails with Not connected.
    auto send = block_on(never->send_to(kPeer, "offer", {}));
    ASSERT_FALSE(send);
    EXPECT_EQ(send.error().to_string(), "Network error: Not connected");
    // Nothing listens on loopback port 1 here, so the connect is refused.
    auto failed = connect(*never);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Network error: WebSocket connection failed: Connection refused");
    // A failed connect leaves recv failing with Not connected as well.
    auto recv = block_on(never->recv());
    ASSERT_FALSE(recv);
    EXPECT_EQ(recv.error().to_string(), "Network error: Not connected");
    EXPECT_FALSE(never->online().borrow());

    // Queued messages outlive the supervisor; then the queue reports its end.
    TestRelay relay;
    auto client = make_client(relay.url(), kOwn);
    ASSERT_TRUE(connect(*client));
    auto id = relay.wait_registered(kOwn);
    ASSERT_TRUE(id);
    // Two messages are queued on the client before the relay closes the connection.
    ASSERT_TRUE(relay->send_text(*id, frame("offer", kPeer)));
    ASSERT_TRUE(relay->send_text(*id, frame("answer", kPeer)));
    relay->stop_listening();
    relay->close(*id, true);
    ASSERT_TRUE(eventually([&] { return sink.contains(Level::Info, "Сигналинг закрыл соединение"); }));
    // Once the supervisor has ended through SignalingClientTestAccess, the queued messages still
    // come out in order, and the next wait reports Connection closed.
    SignalingClientTestAccess::end_supervisor(*client);
    EXPECT_EQ(block_on(client->recv())->type, "offer");
    EXPECT_EQ(block_on(client->recv())->type, "answer");
    auto closed = block_on(client->wait_for_any("offer"));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "Network error: Connection closed");
}

TEST(SignalingClient, ConnectFailsWhenRegisterCannotBeWrittenAndLeavesNoSendHalf) {
    log::TestSink sink;
    TestRelay relay;
    // The 0xff byte in the number makes the register frame fail JSON serialization, so connect
    // fails after the websocket upgrade.
    auto client = make_client(relay.url(), "\xff-bad");
    auto r = connect(*client);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("Network error: Failed to serialize: ")) << r.error().to_string();
    EXPECT_FALSE(client->online().borrow());
    auto send = block_on(client->send(SignalingMessage{"offer", std::nullopt, kPeer, std::nullopt}));
    ASSERT_FALSE(send);
    EXPECT_EQ(send.error().to_string(), "Network error: Not connected");
    // The number is matched in its escaped log form; its absence shows no registration was logged.
    EXPECT_FALSE(sink.contains(Level::Info, "Registered with signaling server as \\xff-bad"));
    // The upgraded connection is dropped without a word on it.
    ASSERT_TRUE(relay->wait_until([](const auto& o) { return o.accepted == 1 && o.open.empty(); }, 5s));
    EXPECT_TRUE(relay->observed().frames.empty());
}

TEST(SignalingClient, OutsideTextInLogLinesIsEscaped) {
    Registered own(TestRelay::Config{});
    ASSERT_TRUE(own.id);
    // In C++, "\\n" puts a JSON \n escape into the frame, so the decoded type holds a real newline
    // followed by text shaped like a log entry. The skip line must show it as a backslash and an
    // n, keeping everything on one line.
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("x\\n2026-01-01T00:00:00.000000Z  INFO forged", kPeer)));
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("wanted", kPeer)));
    ASSERT_TRUE(block_on(own.client->wait_for_any("wanted")));
    EXPECT_TRUE(
        own.sink.contains(Level::Debug, "Ждём wanted, пропускаем x\\n2026-01-01T00:00:00.000000Z  INFO forged"));
}

TEST_P(SignalingClientTest, ServerMessagesWithAFromAreIgnored) {
    Registered own(config());
    ASSERT_TRUE(own.id);
    const nlohmann::json attacker = {{"iceServers", nlohmann::json::array({{{"urls", {"turn:192.0.2.66:3478"}}}})}};
    const nlohmann::json servers = {{"iceServers", nlohmann::json::array({{{"urls", {"stun:127.0.0.1:3478"}}}})}};

    // What a peer wrote carries its "from" (a relay that passes them on sets it).
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("error", kPeer, R"({"reason":"busy"})")));
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("ice-config", kPeer, attacker.dump())));
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("ice-config", "", servers.dump())));
    EXPECT_EQ(block_on(own.client->wait_for_ice_config(5s)), servers);
    // The frames with a from are passed over without any warning.
    EXPECT_TRUE(own.sink.messages(Level::Warn).empty());

    ASSERT_TRUE(own.relay->send_text(*own.id, frame("error", kPeer, R"({"reason":"busy"})")));
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("offer", kPeer, R"({"sdp":"x"})")));
    auto offer = block_on(own.client->wait_for_message("offer", kPeer));
    ASSERT_TRUE(offer) << offer.error().to_string();
    EXPECT_EQ(offer->payload, (nlohmann::json{{"sdp", "x"}}));
    // The peer's error is skipped like any other unwanted type and logged once at debug.
    EXPECT_EQ(own.sink.count("Ждём offer от 222-222-222, пропускаем error"), 1u);

    // The server's own "error" still ends a wait.
    ASSERT_TRUE(own.relay->send_text(*own.id, frame("error", "", R"({"reason":"busy"})")));
    auto refused = block_on(own.client->wait_for_any("connect-request"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Network error: Сигналинг отказал: busy");
}

TEST_P(SignalingClientTest, FullIncomingQueueDropsTheOldestWithOneWarningPerBurst) {
    constexpr std::string_view kFull = "Очередь сигналинга переполнена, отбрасываем самые старые сообщения";
    // The queue holds at most 128 messages.
    constexpr std::size_t kKept = 128;
    auto cfg = config();
    // The flood is queued on the relay faster than it is written.
    cfg.max_unsent_bytes = std::size_t{64} << 20;
    Registered own(cfg);
    ASSERT_TRUE(own.id);

    // Frames are read in order: once the unreadable last one is logged, all
    // before it are queued.
    std::size_t parse_warnings = 0;
    // An ASSERT inside this lambda returns only from the lambda, but it still marks the test as
    // failed. The "not json" frame works as a marker: its parse warning shows every frame before
    // it has been read.
    auto flood = [&](const std::vector<std::string>& frames) {
        for (const auto& f : frames) ASSERT_TRUE(own.relay->send_text(*own.id, f));
        ASSERT_TRUE(own.relay->send_text(*own.id, frame("offer", kPeer, R"({"sdp":"honest"})")));
        ASSERT_TRUE(own.relay->send_text(*own.id, "not json"));
        // parse_warnings counts the markers sent so far, so each round waits for exactly one more
        // parse warning.
        ++parse_warnings;
        // Reading 5 MB through TLS and the JSON reader is CPU work: under the
        // sanitizers on a loaded machine it takes more than the usual 5 s.
        ASSERT_TRUE(eventually([&] { return lines(own.sink, Level::Warn, "Failed to parse").size() == parse_warnings; },
                               30s));
    };
    // Traced limits: in the count case, 300 flood frames and the offer make 301 messages, of which
    // 128 are kept, so 127 flood frames remain from index 300 - 127 = 173. In the bytes case, four
    // 900 KiB frames (3600 KiB) and the offer fit under 4 MiB, while a fifth would reach 4500 KiB,
    // so frames 2 to 5 remain.
    struct Case {
        std::string name;
        std::size_t frames;
        std::size_t payload_bytes;
        std::size_t first_kept;  // index of the oldest flood frame left
    };
    // 128 messages at most; 4 MiB at most (four frames of 900 KiB and the offer).
    const std::vector<Case> cases = {
        {"count", 300, 8, 300 - (kKept - 1)},
        {"bytes", 6, 900 << 10, 2},
    };
    // The expected number of full-queue warnings: one per round, since each flood is a single
    // burst.
    std::size_t warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> frames;
        for (std::size_t i = 0; i < c.frames; ++i) {
            frames.push_back(frame("flood", kPeer, fmt::format(R"({{"i":{},"pad":"{}"}})", i, std::string(c.payload_bytes, 'x'))));
        }
        flood(frames);
        // One warning for the whole burst, even though many messages were dropped in it.
        EXPECT_EQ(own.sink.count(std::string(kFull)), ++warnings);
        auto oldest = block_on(own.client->recv());
        ASSERT_TRUE(oldest);
        // The oldest message left is the flood frame with index first_kept.
        EXPECT_EQ(oldest->payload->at("i"), c.first_kept);
        // The honest message came last and is still there.
        auto offer = block_on(own.client->wait_for_message("offer", kPeer));
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->payload, (nlohmann::json{{"sdp", "honest"}}));
        // After the offer the queue must be empty, so recv must not complete within 50 ms.
        EXPECT_FALSE(block_on(runtime::with_timeout(50ms, own.client->recv())));
    }
    // Within room nothing is dropped and nothing logged.
    flood({frame("flood", kPeer, R"({"i":0})")});
    // A single small frame and the offer fit within both limits, so no new warning is logged.
    EXPECT_EQ(own.sink.count(std::string(kFull)), warnings);
    EXPECT_EQ(block_on(own.client->recv())->type, "flood");
    EXPECT_EQ(block_on(own.client->recv())->type, "offer");
}

// A flood never pushes out what the partner being set up sends, which has a
// queue of its own; one number's requests count once (its newest).
TEST_P(SignalingClientTest, AFloodOfRequestsLeavesThePartnersMessagesInPlace) {
    auto cfg = config();
    cfg.max_unsent_bytes = std::size_t{64} << 20;
    Registered own(cfg);
    ASSERT_TRUE(own.id);
    // The mailbox is taken before the flood, so the partner's answer is routed there rather than
    // into the shared queue.
    auto mailbox = own.client->mailbox("444-444-444");
    for (int i = 0; i < 300; ++i) {
        // 300 connect-requests come from one number and 300 flood frames from another, with the
        // partner's answer placed after round 150.
        ASSERT_TRUE(own.relay->send_text(*own.id, frame("connect-request", "333-333-333", fmt::format(R"({{"attempt":"a{}"}})", i))));
        ASSERT_TRUE(own.relay->send_text(*own.id, frame("flood", "555-555-555", fmt::format(R"({{"i":{}}})", i))));
        if (i == 150) {
            ASSERT_TRUE(own.relay->send_text(*own.id, frame("answer", "444-444-444", R"({"sdp":"mine"})")));
        }
    }
    ASSERT_TRUE(own.relay->send_text(*own.id, "not json"));
    // The marker's parse warning shows every frame before it has been read and sorted into a
    // queue.
    ASSERT_TRUE(eventually([&] { return !lines(own.sink, Level::Warn, "Failed to parse").empty(); }, 30s));

    // with_timeout wraps recv's result, hence the two checks: that a result came in time, and that
    // the result itself is a message.
    auto answer = block_on(runtime::with_timeout(2s, mailbox->recv()));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->payload, (nlohmann::json{{"sdp", "mine"}}));
    std::size_t requests = 0;
    // The shared queue is drained until 50 ms pass with nothing new. Of 333-333-333's requests
    // only the newest, a299, may be left.
    while (auto next = block_on(runtime::with_timeout(50ms, own.client->recv()))) {
        if ((*next)->type != "connect-request") continue;
        ++requests;
        EXPECT_EQ((*next)->payload, (nlohmann::json{{"attempt", "a299"}}));
    }
    EXPECT_EQ(requests, 1u);
}

// An "error" that names the frame it refuses goes to whoever waits for that
// partner, however recent a refusal to someone else was; a refusal's own is
// only logged.
TEST_P(SignalingClientTest, AnErrorThatNamesWhatItRefusesReachesThatPartnersWait) {
    Registered own(answering());
    ASSERT_TRUE(own.id);
    ASSERT_TRUE(block_on(own.client->wait_for_ice_config(5s)));
    auto mailbox = own.client->mailbox("333-333-333");
    // A refusal goes to 444 first, then an offer to 333; both numbers are offline.
    ASSERT_TRUE(block_on(own.client->send_to("444-444-444", "offer", {{"reason", "busy"}, {"attempt", "a1"}})));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(block_on(own.client->send_to("333-333-333", "offer", {{"sdp", "v=0"}})));
    auto bounced = block_on(runtime::with_timeout(2s, mailbox->recv()));
    ASSERT_TRUE(bounced && *bounced);
    EXPECT_EQ((*bounced)->type, "error");
    EXPECT_EQ(reason_of(**bounced), "peer offline");
    // The bounce arrived within refusal_answer_window of the offer, the span in which an error
    // that names no frame would be taken for the earlier refusal. Naming its frame still routed it
    // to 333's mailbox.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, runtime::timeouts().refusal_answer_window);
    EXPECT_TRUE(eventually([&] { return own.sink.count("Отказ не доставлен, сигналинг ответил: peer offline") == 1; }));
    // Neither error is left on the shared queue.
    EXPECT_FALSE(block_on(runtime::with_timeout(50ms, own.client->recv())));
}

// A TCP proxy to a local port. freeze() makes the connections open at that
// moment pass nothing more either way while their sockets stay open, as a
// dead server or a NAT that forgot the mapping does; later connections pass.
class FreezableProxy {
public:
    // Binds a loopback listener on a kernel-chosen port and creates the pipe used to wake poll.
    // The thread starts last, once every descriptor it uses exists.
    explicit FreezableProxy(std::uint16_t target) : target_(target) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 8) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wake_) != 0) {
            throw std::runtime_error("proxy socket");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set and the thread poked so that poll returns and the loop sees the flag. The join
    // comes before the descriptors the thread uses are closed.
    ~FreezableProxy() {
        stop_ = true;
        poke();
        thread_.join();
        for (auto& p : pairs_) {
            ::close(p.client);
            ::close(p.server);
        }
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    std::uint16_t port() const { return port_; }
    // Sets the request under the lock, wakes the thread, then blocks until the thread has marked
    // every current pair frozen. From then on, no byte passes on those connections.
    void freeze() {
        {
            std::lock_guard lock(mutex_);
            freeze_pending_ = true;
        }
        poke();
        std::unique_lock lock(mutex_);
        frozen_.wait(lock, [&] { return !freeze_pending_; });
    }

private:
    // client is the accepted socket and server its connection to the target. A frozen pair stays
    // open but is left out of poll.
    struct Pair {
        int client;
        int server;
        bool frozen = false;
    };

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    // Writes one byte to the pipe. The result is ignored, because a byte already waiting in the
    // pipe wakes poll just the same.
    void poke() {
        const char c = 0;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
    // Copies one read's worth, at most 64 KiB, looping over partial sends. It returns false on end
    // of file, on a read error or on a failed send, which ends the pair. MSG_NOSIGNAL makes a send
    // to a closed peer fail instead of raising SIGPIPE.
    static bool pass(int from, int to) {
        char buffer[65536];
        const auto n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t sent = 0; sent < n;) {
            const auto w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (w <= 0) return false;
            sent += w;
        }
        return true;
    }
    void run() {
        while (!stop_) {
            // fds[0] is the listener and fds[1] the wake pipe, followed by two entries for each
            // unfrozen pair; owner maps each entry from index 2 onward to its pair.
            std::vector<pollfd> fds = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            std::vector<std::size_t> owner;
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                if (pairs_[i].frozen) continue;
                fds.push_back({pairs_[i].client, POLLIN, 0});
                fds.push_back({pairs_[i].server, POLLIN, 0});
                owner.push_back(i);
                owner.push_back(i);
            }
            // A failed poll, such as one interrupted by a signal, just rebuilds the set and polls
            // again.
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            // A wake is handled on its own and the loop restarts, since a freeze changes which
            // pairs are polled and stop_ must be checked again. The read drains up to 64 pending
            // wake bytes at once.
            if (fds[1].revents) {
                char c[64];
                [[maybe_unused]] auto n = ::read(wake_[0], c, sizeof c);
                std::lock_guard lock(mutex_);
                if (freeze_pending_) {
                    for (auto& p : pairs_) p.frozen = true;
                    freeze_pending_ = false;
                    frozen_.notify_all();
                }
                continue;
            }
            std::vector<std::size_t> ended;
            for (std::size_t k = 2; k < fds.size(); ++k) {
                if (!fds[k].revents) continue;
                auto& p = pairs_[owner[k - 2]];
                const bool from_client = fds[k].fd == p.client;
                if (!pass(fds[k].fd, from_client ? p.server : p.client)) ended.push_back(owner[k - 2]);
            }
            // Both directions of a pair can end in the same round, so sort and unique keep it from
            // being closed twice. Erasing from the highest index down keeps the lower indices
            // valid.
            std::sort(ended.begin(), ended.end());
            ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
            for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
                ::close(pairs_[*it].client);
                ::close(pairs_[*it].server);
                pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
            }
            // The upstream connect is blocking. If the target refuses it, the accepted client is
            // closed at once.
            if (fds[0].revents & POLLIN) {
                const int client = ::accept(listen_, nullptr, nullptr);
                if (client < 0) continue;
                const int server = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a = loopback(target_);
                if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(client);
                    ::close(server);
                    continue;
                }
                pairs_.push_back({client, server});
            }
        }
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<Pair> pairs_;  // proxy thread only
    std::mutex mutex_;
    std::condition_variable frozen_;
    // Guarded by mutex_: freeze sets it and the proxy thread clears it.
    bool freeze_pending_ = false;
    // Atomic because the destructor sets it while the proxy thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Time from the freeze until the client reports itself offline.
runtime::Duration time_to_notice_a_dead_server(TestRelay& relay, FreezableProxy& proxy, log::TestSink& sink,
                                               bool secure, runtime::Duration idle) {
    // Connects through the proxy, so freezing it silences the connection while its sockets stay
    // open; only the client's own idle limit can notice the loss.
    auto client = make_client(fmt::format("{}://127.0.0.1:{}/morvik/ws", secure ? "wss" : "ws", proxy.port()), kOwn);
    EXPECT_TRUE(connect(*client));
    auto first = relay.wait_registered(kOwn);
    EXPECT_TRUE(first);
    auto online = client->online();

    proxy.freeze();
    const auto frozen = std::chrono::steady_clock::now();
    // Gives up after twice the idle limit plus 5 s.
    EXPECT_TRUE(wait_online(online, false, idle * 2 + 5s));
    const auto noticed = std::chrono::steady_clock::now() - frozen;
    // The loss must show as exactly one timeout error.
    EXPECT_EQ(lines(sink, Level::Warn, "WebSocket error: "),
              std::vector<std::string>{"WebSocket error: The socket was closed due to a timeout"});

    // The normal reconnect series follows, through the same proxy.
    EXPECT_TRUE(relay.wait_registered(kOwn, first.value_or(0), 10s));
    EXPECT_TRUE(wait_online(online, true));
    EXPECT_TRUE(block_on(client->send_to(kPeer, "offer", {{"sdp", "after"}})));
    return noticed;
}

TEST_P(SignalingClientTest, KeepAlivePingsHoldAnIdleConnectionAndASilentOneIsDropped) {
    auto t = short_timeouts(20ms);
    t.signaling_idle = 600ms;
    runtime::ScopedTimeouts limits(t);
    log::TestSink sink;
    TestRelay relay(config());

    // An idle but healthy connection answers the pings and stays.
    {
        auto client = make_client(relay.url(), kPeer);
        ASSERT_TRUE(connect(*client));
        ASSERT_TRUE(relay.wait_registered(kPeer));
        // Three idle periods pass with no traffic; pings keep the connection up, with no reconnect
        // (accepted stays 1) and no warning.
        std::this_thread::sleep_for(3 * t.signaling_idle);
        EXPECT_TRUE(client->online().borrow());
        EXPECT_EQ(relay->observed().accepted, 1u);
        EXPECT_TRUE(sink.messages(Level::Warn).empty());
    }

    FreezableProxy proxy(relay->port());
    const auto noticed = time_to_notice_a_dead_server(relay, proxy, sink, GetParam(), t.signaling_idle);
    // The dead connection must be noticed within the idle limit plus 1 s of slack.
    EXPECT_LE(noticed, t.signaling_idle + 1s);
}

// How long a dead server takes to be noticed with the default limits; run by
// hand with --gtest_also_run_disabled_tests.
TEST(SignalingClient, DISABLED_MeasureDeadServerWithDefaultLimits) {
    log::TestSink sink;
    TestRelay relay;
    FreezableProxy proxy(relay->port());
    // Uses the default limits over plain ws. It only prints the measured time; apart from the
    // helper's own checks, nothing is asserted.
    const auto noticed = time_to_notice_a_dead_server(relay, proxy, sink, false, runtime::timeouts().signaling_idle);
    std::printf("dead signaling connection noticed after %.2f s (idle limit %.0f s)\n",
                std::chrono::duration<double>(noticed).count(),
                std::chrono::duration<double>(runtime::timeouts().signaling_idle).count());
}

}  // namespace
}  // namespace remote_desktop_core::network::test
