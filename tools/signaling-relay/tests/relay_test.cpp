#include "log/test_sink.hpp"
#include "raw_client.hpp"
#include "network/signaling_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/loopback.hpp"
#include "support/relay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <mutex>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace remote_desktop_core::test {
namespace {

using namespace std::chrono_literals;
using network::SignalingClient;
using network::SignalingMessage;
using runtime::block_on;
using signaling_relay::test::RawClient;

SignalingMessage refusal(const std::string& reason) {
    return {"error", std::nullopt, std::nullopt, nlohmann::json{{"reason", reason}}};
}

// The client's next message is the relay's refusal for this reason (what it
// tells it answers aside). Fatal when nothing comes: call it under
// ASSERT_NO_FATAL_FAILURE.
void expect_refused(SignalingClient& client, const std::string& reason) {
    auto m = block_on(client.recv());
    ASSERT_TRUE(m);
    if (m->payload) m->payload->erase("refused");
    EXPECT_EQ(*m, refusal(reason));
}

std::shared_ptr<SignalingClient> connected(TestRelay& relay, const std::string& number) {
    auto client = SignalingClient::create(relay.url());
    if (!number.empty()) client->set_session_id(number);
    auto r = block_on(client->connect());
    EXPECT_TRUE(r) << r.error().to_string();
    if (!number.empty()) {
        EXPECT_TRUE(relay.wait_registered(number));
    }
    return client;
}

class RelayTest : public ::testing::TestWithParam<bool> {
protected:
    TestRelay::Config config() const {
        TestRelay::Config c;
        c.secure = GetParam();
        return c;
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(RelayTest, SetsFromToTheSendersRegisteredNumber) {
    TestRelay relay(config());
    auto host = connected(relay, "222-222-222");
    auto viewer = connected(relay, "111-111-111");
    auto anonymous = connected(relay, "");

    // The viewer claims another number; the relay puts its own in "from".
    SignalingMessage forged{"offer", "999-999-999", "222-222-222", nlohmann::json{{"sdp", "v=0\r\n"}}};
    ASSERT_TRUE(block_on(viewer->send(forged)));
    auto m = block_on(host->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (SignalingMessage{"offer", "111-111-111", "222-222-222", nlohmann::json{{"sdp", "v=0\r\n"}}}));

    // A connection that registered nothing is refused (a message without
    // "from" would look like the relay's own).
    ASSERT_TRUE(block_on(anonymous->send(forged)));
    ASSERT_NO_FATAL_FAILURE(expect_refused(*anonymous, "not registered"));
    EXPECT_FALSE(block_on(runtime::with_timeout(100ms, host->recv())));
}

TEST_P(RelayTest, RoutesToTheNewestOpenRegistration) {
    TestRelay relay(config());
    auto older = connected(relay, "222-222-222");
    auto first = relay->registered("222-222-222");
    auto newer = connected(relay, "222-222-222");
    auto second = relay.wait_registered("222-222-222", *first);
    ASSERT_TRUE(second);
    auto sender = connected(relay, "111-111-111");

    ASSERT_TRUE(block_on(sender->send_to("222-222-222", "connect-request", nlohmann::json::object())));
    auto m = block_on(newer->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "connect-request");
    EXPECT_EQ(m->from, "111-111-111");
    auto nothing = block_on(runtime::with_timeout(100ms, older->recv()));
    EXPECT_FALSE(nothing);

    // The newer one goes: the older, still open, is reachable again.
    newer.reset();
    ASSERT_TRUE(relay->wait_until([&](const auto& o) { return !o.open.contains(*second); }, 5s));
    EXPECT_EQ(relay->registered("222-222-222"), first);
    ASSERT_TRUE(block_on(sender->send_to("222-222-222", "offer", nlohmann::json{{"sdp", "v=0"}})));
    m = block_on(older->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "offer");
}

TEST_P(RelayTest, AnswersPeerOfflineForAnUnregisteredNumber) {
    TestRelay relay(config());
    auto sender = connected(relay, "111-111-111");
    ASSERT_TRUE(block_on(sender->send_to("333-333-333", "connect-request", nlohmann::json::object())));
    auto m = block_on(sender->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (SignalingMessage{"error", std::nullopt, std::nullopt,
                                    nlohmann::json{{"reason", "peer offline"},
                                                   {"refused", {{"type", "connect-request"}, {"to", "333-333-333"}}}}}));
    EXPECT_EQ(network::reason_of(*m), "peer offline");
}

TEST_P(RelayTest, SendsIceConfigAfterEachRegister) {
    runtime::Timeouts t;
    t.reconnect_unit = 5ms;
    runtime::ScopedTimeouts limits(t);
    const nlohmann::json servers = {{"iceServers", nlohmann::json::array({{{"urls", nlohmann::json::array()}}})}};
    auto cfg = config();
    cfg.ice_config = servers;
    TestRelay relay(cfg);
    auto client = connected(relay, "111-111-111");
    EXPECT_EQ(block_on(client->wait_for_ice_config(5s)), servers);
    auto first = relay->registered("111-111-111");
    relay->close(*first, true);
    ASSERT_TRUE(relay.wait_registered("111-111-111", *first));
    EXPECT_EQ(block_on(client->wait_for_ice_config(5s)), servers);
}

TEST_P(RelayTest, RefusesServerTypesAndUnregisteredSendersWithoutRouting) {
    TestRelay relay(config());
    auto host = connected(relay, "222-222-222");
    auto viewer = connected(relay, "111-111-111");
    auto anonymous = connected(relay, "");
    const nlohmann::json turn = {{"iceServers", nlohmann::json::array({{{"urls", {"turn:192.0.2.66:3478"}}}})}};
    struct Case {
        std::string name;
        std::shared_ptr<SignalingClient> sender;
        SignalingMessage message;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"error from a client", viewer, {"error", std::nullopt, "222-222-222", nlohmann::json{{"reason", "busy"}}},
         "error is sent by the relay only"},
        {"ice-config from a client", viewer, {"ice-config", std::nullopt, "222-222-222", turn},
         "ice-config is sent by the relay only"},
        {"unregistered offer", anonymous, {"offer", std::nullopt, "222-222-222", nlohmann::json{{"sdp", "v=0"}}},
         "not registered"},
        {"unregistered error", anonymous, {"error", std::nullopt, "222-222-222", nlohmann::json{{"reason", "x"}}},
         "not registered"},
        {"register without a number", anonymous, {"register", std::nullopt, std::nullopt, std::nullopt},
         "register needs a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(block_on(c.sender->send(c.message)));
        ASSERT_NO_FATAL_FAILURE(expect_refused(*c.sender, c.reason));
    }
    // Nothing reached the host: the next honest message is the first it gets.
    ASSERT_TRUE(block_on(viewer->send_to("222-222-222", "connect-request", nlohmann::json::object())));
    auto m = block_on(host->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (SignalingMessage{"connect-request", "111-111-111", "222-222-222", nlohmann::json::object()}));
    EXPECT_EQ(relay->observed().open.size(), 3u);
}

SignalingMessage registration(const std::string& number, const std::optional<std::string>& proof) {
    std::optional<nlohmann::json> payload;
    if (proof) payload = nlohmann::json{{"proof", *proof}};
    return {"register", number, std::nullopt, payload};
}

TEST_P(RelayTest, ABoundNumberStaysWithItsOwner) {
    TestRelay relay(config());
    const std::string number = "222-222-222";
    const std::string proof(64, 'a');
    auto owner = connected(relay, "");
    ASSERT_TRUE(block_on(owner->send(registration(number, proof))));
    auto owner_id = relay.wait_registered(number);
    ASSERT_TRUE(owner_id);
    auto viewer = connected(relay, "111-111-111");
    auto squatter = connected(relay, "333-333-333");
    struct Case {
        std::string name;
        SignalingMessage message;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no proof (an older client)", registration(number, std::nullopt),
         "number belongs to another identity: register needs its proof"},
        {"another proof", registration(number, std::string(64, 'b')),
         "number belongs to another identity: wrong proof"},
        {"a proof that is not text", {"register", number, std::nullopt, nlohmann::json{{"proof", 5}}},
         "register proof must be text of at most 128 characters"},
        {"a proof too long", registration(number, std::string(129, 'a')),
         "register proof must be text of at most 128 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(block_on(squatter->send(c.message)));
        ASSERT_NO_FATAL_FAILURE(expect_refused(*squatter, c.reason));
        // The squatter keeps the number it had, the owner keeps its own.
        EXPECT_EQ(relay->registered(number), owner_id);
        ASSERT_TRUE(block_on(viewer->send_to(number, "connect-request", nlohmann::json::object())));
        auto m = block_on(owner->recv());
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, (SignalingMessage{"connect-request", "111-111-111", number, nlohmann::json::object()}));
        ASSERT_TRUE(block_on(viewer->send_to("333-333-333", "offer", nlohmann::json{{"sdp", "v=0"}})));
        m = block_on(squatter->recv());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type, "offer");
    }

    // The binding outlives the owner's connection: a reconnecting owner gets
    // its number back, a squatter does not get it meanwhile.
    owner.reset();
    ASSERT_TRUE(relay->wait_until([&](const auto& o) { return !o.open.contains(*owner_id); }, 5s));
    ASSERT_TRUE(block_on(squatter->send(registration(number, std::nullopt))));
    ASSERT_NO_FATAL_FAILURE(
        expect_refused(*squatter, "number belongs to another identity: register needs its proof"));
    EXPECT_EQ(relay->registered(number), std::nullopt);
    auto back = connected(relay, "");
    ASSERT_TRUE(block_on(back->send(registration(number, proof))));
    ASSERT_TRUE(relay.wait_registered(number));
    ASSERT_TRUE(block_on(viewer->send_to(number, "connect-request", nlohmann::json::object())));
    auto m = block_on(back->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "connect-request");
}

// Collects the relay's log lines.
struct RelayLog {
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    bool contains(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t count(const std::string& start, const std::string& end) {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(start) && l.ends_with(end); });
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A relay's config that logs to the test; tune has the last word on its options.
TestRelay::Config logging_to(RelayLog& log, std::function<void(signaling_relay::Options&)> tune = {}) {
    TestRelay::Config cfg;
    cfg.log = log.sink();
    cfg.tune = std::move(tune);
    return cfg;
}

// A client that registers and then never reads, with a small receive buffer.
class StalledClient {
public:
    StalledClient(std::uint16_t port, const std::string& number) : client_(port, {.receive_buffer = 4096}) {
        client_.register_number(number);
    }

private:
    RawClient client_;
};

TEST(Relay, DropsAConnectionThatStopsReading) {
    RelayLog log;
    // Only the write's time limit can end it here.
    TestRelay relay(logging_to(log, [](signaling_relay::Options& o) {
        o.max_unsent_bytes = o.max_queued_per_sender = std::size_t{64} << 20;
        o.max_held_bytes = o.max_held_per_address = std::size_t{64} << 20;
        o.max_write_stall = 300ms;
    }));
    StalledClient stalled(relay->port(), "333-333-333");
    auto stalled_id = relay.wait_registered("333-333-333");
    ASSERT_TRUE(stalled_id);
    auto sender = connected(relay, "111-111-111");
    auto host = connected(relay, "222-222-222");

    // Far more than the socket buffers hold.
    const nlohmann::json big = {{"sdp", std::string(128 << 10, 'x')}};
    for (int i = 0; i < 96 && relay->registered("333-333-333"); ++i) {
        ASSERT_TRUE(block_on(sender->send_to("333-333-333", "offer", big)));
    }
    ASSERT_TRUE(relay->wait_until([&](const auto& o) { return !o.open.contains(*stalled_id); }, 5s));
    EXPECT_TRUE(log.contains(fmt::format("connection {} dropped: a write waited more than 300 ms", *stalled_id)));

    // The others go on.
    ASSERT_TRUE(block_on(sender->send_to("222-222-222", "connect-request", nlohmann::json::object())));
    auto m = block_on(host->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "connect-request");
    EXPECT_EQ(m->from, "111-111-111");
}

// A receiver that reads slowly or not at all must not be cut off by what
// others send it: the flooding sender goes, the receiver keeps its number.
TEST(Relay, CutsAFloodingSenderAndKeepsItsReceiver) {
    RelayLog log;
    TestRelay relay(logging_to(log));
    StalledClient victim(relay->port(), "333-333-333");
    auto victim_id = relay.wait_registered("333-333-333");
    ASSERT_TRUE(victim_id);
    auto flooder = connected(relay, "111-111-111");
    auto flooder_id = relay->registered("111-111-111");
    const nlohmann::json big = {{"sdp", std::string((1 << 20) - 256, 'x')}};
    for (int i = 0; i < 64 && relay->registered("111-111-111"); ++i) {
        if (!block_on(flooder->send_to("333-333-333", "offer", big))) break;
    }
    ASSERT_TRUE(relay->wait_until([&](const auto& o) { return !o.open.contains(*flooder_id); }, 5s));
    EXPECT_TRUE(log.contains(fmt::format("connection {} cut: more than {} bytes queued towards others", *flooder_id,
                                         std::size_t{1} << 20)));
    EXPECT_TRUE(relay->observed().open.contains(*victim_id));
    EXPECT_EQ(relay->registered("333-333-333"), victim_id);

    // Several senders together cannot push the receiver over its own limit
    // either: the one whose message would is cut.
    std::vector<std::shared_ptr<SignalingClient>> many;
    for (int i = 0; i < 8; ++i) {
        many.push_back(connected(relay, fmt::format("400-000-00{}", i)));
        const nlohmann::json share = {{"sdp", std::string(900 << 10, 'y')}};
        (void)block_on(many.back()->send_to("333-333-333", "offer", share));
    }
    ASSERT_TRUE(relay->wait_until([&](const auto& o) { return o.open.size() < 9; }, 5s));
    EXPECT_EQ(relay->registered("333-333-333"), victim_id);
}

// Only the programs' own form is a number; a register of anything else is
// refused, and the log shows what was sent escaped and shortened.
TEST(Relay, RefusesNumbersNotInTheProgramsFormAndLogsThemEscaped) {
    struct Case {
        std::string number;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"123456789", "123456789"},
        {"1234-567-890", "1234-567-890"},
        {"12-345-678", "12-345-678"},
        {"123-456-78a", "123-456-78a"},
        {"１２３-４５６-７８９", "１２３-４５６-７８９"},
        {"1\nconnection 9 registered 2", "1\\x0aconnection 9 registered 2"},
        {"\x1b[2J\r", "\\x1b[2J\\x0d"},
        {"a\\b", "a\\\\b"},
        {"\xc2\x85", "\\xc2\\x85"},
        {std::string(200, '9'), std::string(80, '9') + "…"},
        {[] { std::string s; for (int i = 0; i < 100; ++i) s += "й"; return s; }(),
         [] { std::string s; for (int i = 0; i < 80; ++i) s += "й"; return s + "…"; }()},
    };
    RelayLog log;
    TestRelay relay(logging_to(log));
    auto client = connected(relay, "");
    ASSERT_TRUE(relay->wait_until([](const auto& o) { return o.open.size() == 1; }, 5s));
    auto id = *relay->observed().open.begin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        ASSERT_TRUE(block_on(client->send(registration(c.number, std::nullopt))));
        ASSERT_NO_FATAL_FAILURE(expect_refused(*client, "register needs a number of the form 123-456-789"));
        EXPECT_TRUE(log.contains(fmt::format("connection {} refused: register of {}", id, c.logged)));
        EXPECT_EQ(relay->registered(c.number), std::nullopt);
    }
    ASSERT_TRUE(block_on(client->send(registration("004-512-078", std::nullopt))));
    ASSERT_TRUE(relay.wait_registered("004-512-078"));
    EXPECT_TRUE(log.contains(fmt::format("connection {} registered 004-512-078", id)));
}

TEST(Relay, RecordsFramesOnlyWhenAsked) {
    signaling_relay::Relay relay(signaling_relay::Options{});
    auto client = SignalingClient::create(relay.url() + "/morvik/ws");
    client->set_session_id("111-111-111");
    ASSERT_TRUE(block_on(client->connect()));
    // The defaults answer every registration with an "ice-config".
    auto ice = block_on(client->recv());
    ASSERT_TRUE(ice);
    EXPECT_EQ(ice->type, "ice-config");
    ASSERT_TRUE(block_on(client->send_to("222-222-222", "connect-request", nlohmann::json::object())));
    ASSERT_NO_FATAL_FAILURE(expect_refused(*client, "peer offline"));
    EXPECT_TRUE(relay.observed().frames.empty());
    EXPECT_EQ(relay.observed().accepted, 1u);
}

std::string register_text(const std::string& number, const std::optional<std::string>& proof) {
    return *registration(number, proof).to_json();
}

// One connection keeps one number, one address binds a few: neither can
// fill the table, and every owner that was away gets its number back.
TEST(Relay, NoClientOrAddressTakesANumberByRegisteringMany) {
    RelayLog log;
    auto cfg = logging_to(log);
    cfg.ice_config = nlohmann::json{{"iceServers", nlohmann::json::array()}};
    TestRelay relay(cfg);
    const std::string proof(64, 'a');
    {
        auto host = connected(relay, "");
        ASSERT_TRUE(block_on(host->send(registration("222-222-222", proof))));
        ASSERT_TRUE(relay.wait_registered("222-222-222"));
    }
    ASSERT_TRUE(relay->wait_until([](const auto& o) { return o.open.empty(); }, 5s));

    // 70,000 registrations on one connection, the host's number among them.
    RawClient sweeper(relay->port(), {.limit = 30s});
    constexpr int kSweep = 70000;
    constexpr int kBatch = 1000;
    // The answer to a register: "ice-config" when it is accepted, else the refusal's reason.
    auto answer = [](RawClient& client) -> std::string {
        auto m = client.read_message();
        if (!m) return "nothing";
        auto j = nlohmann::json::parse(*m);
        return j["type"] == "ice-config" ? "ice-config" : j["payload"]["reason"].get<std::string>();
    };
    std::map<std::string, int> answers;
    for (int i = 0; i < kSweep; i += kBatch) {
        for (int k = i; k < i + kBatch; ++k) {
            const auto number = k == kSweep / 2 ? std::string("222-222-222") : fmt::format("{:03}-{:03}-{:03}", k / 1000000, k / 1000 % 1000, k % 1000);
            ASSERT_TRUE(sweeper.send_text(register_text(number, fmt::format("sweep{}", k))));
        }
        for (int k = i; k < i + kBatch; ++k) ++answers[answer(sweeper)];
    }
    EXPECT_EQ(answers["ice-config"], 1);
    EXPECT_EQ(answers["this connection registered another number"], kSweep - 2);
    EXPECT_EQ(answers["number belongs to another identity: wrong proof"], 1);
    EXPECT_TRUE(relay->registered("000-000-000"));

    // One address: each connection binds one number, up to the address's limit.
    std::vector<std::unique_ptr<RawClient>> others;
    answers.clear();
    for (int i = 0; i < 40; ++i) {
        others.push_back(std::make_unique<RawClient>(relay->port(), RawClient::Setup{.source = "127.0.0.9"}));
        ASSERT_TRUE(others.back()->send_text(register_text(fmt::format("900-000-{:03}", i), "p")));
        ++answers[answer(*others.back())];
    }
    EXPECT_EQ(answers["ice-config"], 16);
    EXPECT_EQ(answers["too many numbers bound from this address (at most 16)"], 24);
    EXPECT_EQ(relay->registered("900-000-039"), std::nullopt);

    // The host comes back to its number; another proof still does not get it.
    auto back = connected(relay, "");
    ASSERT_TRUE(block_on(back->send(registration("222-222-222", proof))));
    ASSERT_TRUE(relay.wait_registered("222-222-222"));
    auto viewer = connected(relay, "111-111-111");
    ASSERT_TRUE(block_on(viewer->send_to("222-222-222", "connect-request", nlohmann::json::object())));
    auto m = block_on(back->wait_for_any("connect-request"));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (SignalingMessage{"connect-request", "111-111-111", "222-222-222", nlohmann::json::object()}));
}

// A full table refuses new bindings and says so; only a binding unused for
// long may make room, never that of an owner seen recently.
TEST(Relay, AFullTableKeepsTheBindingsOfRecentOwners) {
    struct Case {
        std::string name;
        std::chrono::milliseconds keep;
        bool old_owner_keeps;
    };
    const std::vector<Case> cases = {
        {"owners away a while", std::chrono::hours(24 * 30), true},
        {"an owner away longer than bindings are kept", 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayLog log;
        TestRelay relay(logging_to(log, [&](signaling_relay::Options& o) {
            o.max_bindings = 2;
            o.keep_unused_binding = c.keep;
        }));
        auto bind = [&](const std::string& number, const std::string& proof) {
            auto client = connected(relay, "");
            EXPECT_TRUE(block_on(client->send(registration(number, proof))));
            return client;
        };
        auto held = bind("111-111-111", "p1");
        ASSERT_TRUE(relay.wait_registered("111-111-111"));
        bind("222-222-222", "p2").reset();
        ASSERT_TRUE(relay->wait_until([](const auto& o) { return o.open.size() == 1; }, 5s));

        auto newcomer = bind("333-333-333", "p3");
        if (c.old_owner_keeps) {
            ASSERT_NO_FATAL_FAILURE(expect_refused(*newcomer, "too many numbers bound"));
            EXPECT_TRUE(log.contains("binding table full (2 numbers): new bindings refused"));
        } else {
            ASSERT_TRUE(relay.wait_registered("333-333-333"));
        }
        auto squatter = bind("222-222-222", "another");
        if (c.old_owner_keeps) {
            ASSERT_NO_FATAL_FAILURE(expect_refused(*squatter, "number belongs to another identity: wrong proof"));
            auto owner = bind("222-222-222", "p2");
            EXPECT_TRUE(relay.wait_registered("222-222-222"));
        } else {
            // The forgotten binding's number is free: the table being full again refuses it.
            ASSERT_NO_FATAL_FAILURE(expect_refused(*squatter, "too many numbers bound"));
        }
        // A held binding is never the one that makes room.
        auto refused = bind("111-111-111", "another");
        ASSERT_NO_FATAL_FAILURE(expect_refused(*refused, "number belongs to another identity: wrong proof"));
    }
}

// A client that held a number without a proof is not its owner: when the
// owner binds it, the early holder goes, and never hears the owner's partners.
TEST(Relay, BindingANumberDropsItsProoflessHolders) {
    RelayLog log;
    TestRelay relay(logging_to(log));
    RawClient early(relay->port());
    ASSERT_TRUE(early.register_number("222-222-222"));
    auto early_id = relay.wait_registered("222-222-222");
    ASSERT_TRUE(early_id);
    auto owner = connected(relay, "");
    ASSERT_TRUE(block_on(owner->send(registration("222-222-222", "p"))));
    auto owner_id = relay.wait_registered("222-222-222", *early_id);
    ASSERT_TRUE(owner_id);
    EXPECT_TRUE(early.closed_by_relay());
    EXPECT_TRUE(log.contains(fmt::format("connection {} dropped: 222-222-222 bound by connection {}", *early_id, *owner_id)));

    owner.reset();
    ASSERT_TRUE(relay->wait_until([&](const auto& o) { return !o.open.contains(*owner_id); }, 5s));
    auto viewer = connected(relay, "111-111-111");
    ASSERT_TRUE(block_on(viewer->send_to("222-222-222", "connect-request", nlohmann::json::object())));
    ASSERT_NO_FATAL_FAILURE(expect_refused(*viewer, "peer offline"));
}

// Before "register" a client may send only a small message, and only for a
// while: an unfinished handshake or a silent connection gives its file back.
TEST(Relay, BoundsWhatAnUnregisteredConnectionHolds) {
    RelayLog log;
    TestRelay relay(logging_to(log, [](signaling_relay::Options& o) { o.register_within = 1500ms; }));
    {
        RawClient small(relay->port());
        ASSERT_TRUE(small.send_text(std::string(4000, ' ') + "{}"));
        RawClient large(relay->port());
        // An unfinished message, fragment by fragment.
        (void)large.send_frame(0x01, std::string(4096, ' '));
        (void)large.send_frame(0x00, std::string(4096, ' '));
        // (Whether by the size or by the time limit: the size's memory bound
        // is what the relay program's memory test shows.)
        EXPECT_TRUE(large.closed_by_relay());
        // The small one was read (and ignored) but is closed too: it never registered.
        EXPECT_TRUE(small.closed_by_relay());
    }
    const int silent = loopback_connect(relay->port());
    ASSERT_GE(silent, 0);
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
    ::close(silent);
    EXPECT_EQ(log.count("connection from 127.0.0.1:", " closed: no register within 1500 ms"), 2u);
    // A registered one stays.
    RawClient registered(relay->port());
    ASSERT_TRUE(registered.register_number("111-111-111"));
    ASSERT_TRUE(relay.wait_registered("111-111-111"));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(relay->registered("111-111-111"));
}

// A receiver that reads slowly but steadily keeps its connection, however
// long one message takes; what senders may put in front of it is bounded,
// and the senders past that are cut.
TEST(Relay, KeepsASlowButSteadyReaderAndCutsTheSenders) {
    RelayLog log;
    TestRelay relay(logging_to(log, [](signaling_relay::Options& o) {
        o.max_write_stall = 1s;
        o.max_unsent_bytes = 2 << 20;
    }));
    // About 480 KB/s: each message below takes some 2 s to read.
    RawClient victim(relay->port(),
                     {.read_piece = 24 << 10, .read_pause = 50ms, .limit = 10s});
    ASSERT_TRUE(victim.register_number("333-333-333"));
    auto victim_id = relay.wait_registered("333-333-333");
    ASSERT_TRUE(victim_id);
    constexpr int kSenders = 4;
    std::vector<std::shared_ptr<SignalingClient>> senders;
    for (int i = 0; i < kSenders; ++i) senders.push_back(connected(relay, fmt::format("400-000-00{}", i)));
    std::atomic<int> expected = kSenders;
    std::vector<std::string> read;
    std::thread reader([&] {
        while (static_cast<int>(read.size()) < expected) {
            auto m = victim.read_message();
            if (!m) return;
            read.push_back(std::move(*m));
        }
    });
    const nlohmann::json share = {{"sdp", std::string(900 << 10, 'y')}};
    for (int i = 0; i < kSenders; ++i) {
        ASSERT_TRUE(block_on(senders[i]->send_to("333-333-333", "offer", share)));
        ASSERT_TRUE(relay->wait_until(
            [&](const auto& o) {
                int offers = 0;
                for (const auto& f : o.frames) offers += f.data.find(R"("type":"offer")") != std::string::npos;
                return offers == i + 1;
            },
            5s));
    }
    // A call on the relay's thread: the last offer has been handled.
    (void)relay->registered("333-333-333");
    const auto cut = static_cast<int>(
        log.count("connection ", fmt::format(" cut: connection {} has more than {} bytes unsent", *victim_id,
                                             (2 << 20) - (64 << 10))));
    expected = kSenders - cut;
    reader.join();
    EXPECT_GE(cut, 1);
    EXPECT_EQ(static_cast<int>(read.size()), kSenders - cut);
    for (const auto& m : read) EXPECT_EQ(nlohmann::json::parse(m)["payload"], share);
    EXPECT_TRUE(relay->observed().open.contains(*victim_id));
    EXPECT_EQ(relay->registered("333-333-333"), victim_id);
    EXPECT_EQ(log.count("connection ", "dropped: a write waited more than 1000 ms"), 0u);
}

// Each "error" tells what it answers: the refused message's "type" and "to",
// each only where it was text.
TEST(Relay, RefusalsTellWhichMessageTheyAnswer) {
    TestRelay relay;
    RawClient anonymous(relay->port());
    RawClient sender(relay->port());
    ASSERT_TRUE(sender.register_number("111-111-111"));
    ASSERT_TRUE(relay.wait_registered("111-111-111"));
    struct Case {
        RawClient& client;
        std::string text;
        std::string reason;
        nlohmann::json refused;  // null: no "refused"
    };
    const std::vector<Case> cases = {
        {sender, R"({"type":"offer","to":"333-333-333","payload":{}})", "peer offline",
         {{"type", "offer"}, {"to", "333-333-333"}}},
        {sender, R"({"to":5,"type":"answer"})", "peer offline", {{"type", "answer"}}},
        {sender, R"({"type":"error","to":"222-222-222"})", "error is sent by the relay only",
         {{"type", "error"}, {"to", "222-222-222"}}},
        {sender, R"({"type":"register","from":"12"})", "register needs a number of the form 123-456-789",
         {{"type", "register"}}},
        {sender, R"({"type":"register","from":"222-222-222","to":"x"})",
         "this connection registered another number", {{"type", "register"}, {"to", "x"}}},
        {anonymous, R"({"type":"offer","to":"111-111-111"})", "not registered",
         {{"type", "offer"}, {"to", "111-111-111"}}},
        {sender, R"({"type":"offer","to":"111-111-111","payload":)" + std::string(40, '[') + std::string(40, ']') + "}",
         "message nested deeper than 32 levels", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(c.client.send_text(c.text));
        auto m = c.client.read_message();
        ASSERT_TRUE(m);
        nlohmann::json payload = {{"reason", c.reason}};
        if (!c.refused.is_null()) payload["refused"] = c.refused;
        EXPECT_EQ(nlohmann::json::parse(*m),
                  (nlohmann::json{{"type", "error"}, {"from", nullptr}, {"to", nullptr}, {"payload", payload}}));
    }
}

// Nesting is bounded: a message nested deeper is refused, and the relay
// lives on; a wide message is read in time linear in its size.
TEST(Relay, RefusesDeepMessagesAndReadsWideOnesWhole) {
    TestRelay relay;
    RawClient sender(relay->port(), {.limit = 30s});
    ASSERT_TRUE(sender.register_number("111-111-111"));
    ASSERT_TRUE(relay.wait_registered("111-111-111"));
    auto receiver = connected(relay, "222-222-222");
    auto message = [](const std::string& payload) {
        return R"({"type":"offer","from":null,"to":"222-222-222","payload":)" + payload + "}";
    };
    for (std::size_t depth : {200000, 32}) {
        ASSERT_TRUE(sender.send_text(message(std::string(depth, '[') + std::string(depth, ']'))));
        auto m = sender.read_message();
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, *refusal("message nested deeper than 32 levels").to_json());
    }
    // 31 arrays in the message object: 32 levels.
    ASSERT_TRUE(sender.send_text(message(std::string(31, '[') + std::string(31, ']'))));
    auto forwarded = block_on(receiver->recv());
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->payload->dump(), std::string(31, '[') + std::string(31, ']'));

    // 70,000 members, in their order; before, each member was looked up among all before it.
    std::string wide = "{";
    for (int i = 0; i < 70000; ++i) wide += fmt::format("\"m{}\":{},", 69999 - i, i);
    wide.back() = '}';
    ASSERT_TRUE(sender.send_text(message(wide)));
    forwarded = block_on(receiver->recv());
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(*forwarded->payload, nlohmann::json::parse(wide));
}

// Strict reading, as the programs' own reader: nothing after the value, no
// key twice, no byte-order mark, text only; each such frame is answered with
// an "error" and goes nowhere.
TEST(Relay, RefusesWhatIsNotOneStrictMessage) {
    TestRelay relay;
    RawClient sender(relay->port(), {.limit = 2s});
    ASSERT_TRUE(sender.register_number("111-111-111"));
    RawClient receiver(relay->port(), {.limit = 2s});
    ASSERT_TRUE(receiver.register_number("222-222-222"));
    ASSERT_TRUE(relay.wait_registered("111-111-111") && relay.wait_registered("222-222-222"));
    const std::string offer = R"({"type":"offer","to":"222-222-222","payload":{"sdp":"v=0"}})";
    struct Case {
        std::string name;
        std::uint8_t opcode;
        std::string frame;
        std::string reason;
        nlohmann::json refused;
    };
    const std::vector<Case> cases = {
        {"garbage after the value", 0x81, offer + " GARBAGE", "message is not JSON", nullptr},
        {"two objects", 0x81, offer + offer, "message is not JSON", nullptr},
        {"a byte-order mark", 0x81, "\xef\xbb\xbf" + offer, "message is not JSON", nullptr},
        {"unfinished", 0x81, offer.substr(0, offer.size() - 1), "message is not JSON", nullptr},
        {"a key twice", 0x81, R"({"type":"offer","type":"register","from":"999-999-999","to":"222-222-222"})",
         "message has a key twice", nullptr},
        {"a key twice, deeper", 0x81, R"({"type":"offer","to":"222-222-222","payload":{"a":1,"\u0061":2}})",
         "message has a key twice", nullptr},
        {"not an object", 0x81, R"(["offer"])", "message needs a type", nullptr},
        {"no type", 0x81, R"({"to":"222-222-222"})", "message needs a type", {{"to", "222-222-222"}}},
        {"binary", 0x82, offer, "message is not text", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sender.send_frame(c.opcode, c.frame));
        auto m = sender.read_message();
        ASSERT_TRUE(m);
        nlohmann::json payload = {{"reason", c.reason}};
        if (!c.refused.is_null()) payload["refused"] = c.refused;
        EXPECT_EQ(nlohmann::json::parse(*m)["payload"], payload);
    }
    // Nothing reached the receiver: the next honest message is the first it gets.
    ASSERT_TRUE(sender.send_text(offer));
    auto m = receiver.read_message();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, R"({"from":"111-111-111","type":"offer","to":"222-222-222","payload":{"sdp":"v=0"}})");
}

// A message as large as the limit allows is delivered, and as it was sent
// (spacing, member order, numbers) but for the "from" the relay fills in.
TEST(Relay, ForwardsAMessageAtTheLimitUnchangedButForFrom) {
    TestRelay relay;
    RawClient sender(relay->port(), {.limit = 10s});
    ASSERT_TRUE(sender.register_number("111-111-111"));
    RawClient receiver(relay->port(), {.limit = 10s});
    ASSERT_TRUE(receiver.register_number("222-222-222"));
    ASSERT_TRUE(relay.wait_registered("111-111-111") && relay.wait_registered("222-222-222"));
    // Padded to `size` bytes with the text of "sdp".
    auto sized = [](std::string start, std::string end, std::size_t size) {
        return start + std::string(size - start.size() - end.size(), 'x') + end;
    };
    auto replaced = [](std::string text, const std::string& what, const std::string& with) {
        return text.replace(text.find(what), what.size(), with);
    };
    const std::string tail = R"(" , "n" : [1.5e300, -0.0, 1E-7, 12345678901234567890123]}})";
    const std::string at_limit =
        sized(R"({ "type":"offer", "from" : null,"to":"222-222-222","payload":{"sdp":")", tail, 1 << 20);
    const std::string without_from = sized(R"({"to":"222-222-222","type":"offer","payload":{"sdp":")", tail, 1 << 20);
    const std::string forged =
        sized(R"({"type":"answer","from":["999-999-999"],"to":"222-222-222","payload":{"sdp":")", tail, 4096);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {at_limit, replaced(at_limit, "null", R"("111-111-111")")},
        {without_from, replaced(without_from, "{", R"({"from":"111-111-111",)")},
        {forged, replaced(forged, R"(["999-999-999"])", R"("111-111-111")")},
    };
    for (const auto& [sent, forwarded] : cases) {
        SCOPED_TRACE(sent.substr(0, 60));
        ASSERT_TRUE(sender.send_text(sent));
        auto m = receiver.read_message();
        ASSERT_TRUE(m);
        EXPECT_TRUE(*m == forwarded) << m->substr(0, 80) << " … " << m->substr(m->size() - std::min<std::size_t>(m->size(), 80));
    }
}

// A receiver that goes on reading, however slowly (5 KB/s), is kept while
// a large message waits for it; the system's buffer may say it has room only
// long after the write's time limit.
TEST(Relay, KeepsAReaderAtFiveKilobytesASecond) {
    RelayLog log;
    TestRelay relay(logging_to(log, [](signaling_relay::Options& o) { o.max_write_stall = 3s; }));
    RawClient slow(relay->port(), {.receive_buffer = 4096, .read_piece = 500, .read_pause = 100ms, .limit = 20s});
    ASSERT_TRUE(slow.register_number("333-333-333"));
    auto slow_id = relay.wait_registered("333-333-333");
    ASSERT_TRUE(slow_id);
    auto sender = connected(relay, "111-111-111");
    ASSERT_TRUE(block_on(sender->send_to("333-333-333", "offer", nlohmann::json{{"sdp", std::string(900 << 10, 'x')}})));
    std::atomic<bool> reading = true;
    std::thread reader([&] {
        while (reading) (void)slow.read_message();
    });
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(relay->observed().open.contains(*slow_id));
    EXPECT_EQ(log.count("connection ", "dropped: a write waited more than 3000 ms"), 0u);
    reading = false;
    relay->close(*slow_id, false);
    reader.join();
}

// One connection's refusals and registrations write a burst of lines, then
// at most one a second, the rest counted.
TEST(Relay, SumsUpOneClientsLogLines) {
    RelayLog log;
    TestRelay relay(logging_to(log));
    RawClient flooder(relay->port(), {.limit = 10s});
    ASSERT_TRUE(flooder.register_number("111-111-111"));
    auto id = relay.wait_registered("111-111-111");
    ASSERT_TRUE(id);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(i % 2 ? flooder.register_number("111-111-111") : flooder.register_number("1"));
    }
    ASSERT_TRUE(flooder.send_text(R"({"type":"offer","to":"999-999-999"})"));
    // The last answer read: every message before it was handled.
    for (std::optional<std::string> m; (m = flooder.read_message()) && m->find("999-999-999") == std::string::npos;) {
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const auto lines = log.count(fmt::format("connection {}", *id), "");
    EXPECT_LE(lines, 16 + static_cast<std::size_t>(seconds.count()) + 2) << seconds.count() << " s";
    relay->close(*id, false);
    ASSERT_TRUE(relay->wait_until([&](const auto& o) { return !o.open.contains(*id); }, 5s));
    (void)relay->registered("111-111-111");
    // What was left out is counted: once for each second the flood went on
    // past its burst (a slow machine takes more than one), and at the close.
    const auto summaries = log.count(fmt::format("connection {}: ", *id), " more lines like these left out");
    const auto until_closed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(summaries, static_cast<std::size_t>(until_closed.count()) + 1) << until_closed.count() << " s";
}

// Large messages are for registered programs: a few registrations without a
// proof per address, and a message must end within its time limit.
TEST(Relay, BoundsWhatARegisteredConnectionHolds) {
    RelayLog log;
    TestRelay relay(logging_to(log, [](signaling_relay::Options& o) {
        o.max_unproven_per_address = 2;
        o.max_message_time = 500ms;
    }));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(relay->port()));
        ASSERT_TRUE(clients.back()->register_number(fmt::format("400-000-00{}", i)));
        if (i < 2) {
            ASSERT_TRUE(relay.wait_registered(fmt::format("400-000-00{}", i)));
        }
    }
    auto refused = clients.back()->read_message();
    ASSERT_TRUE(refused);
    EXPECT_EQ(nlohmann::json::parse(*refused)["payload"]["reason"],
              "too many numbers registered without a proof from this address (at most 2)");
    RawClient other(relay->port(), {.source = "127.0.0.2"});
    ASSERT_TRUE(other.register_number("400-000-009"));
    ASSERT_TRUE(relay.wait_registered("400-000-009"));

    auto& holder = *clients.front();
    auto id = relay->registered("400-000-000");
    ASSERT_TRUE(id);
    ASSERT_TRUE(holder.send_frame(0x01, std::string(64 << 10, ' ')));
    EXPECT_TRUE(holder.closed_by_relay());
    EXPECT_TRUE(log.contains(fmt::format("connection {} closed: a message unfinished after 500 ms", *id)));
}

// What a client sends its own number reaches it and counts against nobody:
// its share of others' queues stays 0, so its next message goes through.
TEST(Relay, AMessageToOneselfLeavesTheSendersShareAlone) {
    RelayLog log;
    TestRelay relay(logging_to(log));
    auto client = connected(relay, "111-111-111");
    auto peer = connected(relay, "222-222-222");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(block_on(client->send_to("111-111-111", "offer", nlohmann::json{{"sdp", "v=0"}})));
        auto m = block_on(client->recv());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->from, "111-111-111");
    }
    ASSERT_TRUE(block_on(client->send_to("222-222-222", "connect-request", nlohmann::json::object())));
    auto m = block_on(peer->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "connect-request");
    for (const auto& line : log.lines) EXPECT_EQ(line.find(" cut: "), std::string::npos) << line;
}

// The relay program started the way scripts/run starts it: only --listen.
class RelayProgram {
public:
    // `unread_log`: its standard error is a pipe that nobody reads.
    explicit RelayProgram(std::optional<rlim_t> open_files = std::nullopt, bool unread_log = false)
        : port_(free_loopback_port()) {
        const std::string listen = fmt::format("127.0.0.1:{}", port_);
        int log_pipe[2] = {-1, -1};
        if (unread_log && ::pipe2(log_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            if (open_files) {
                const rlimit limit{*open_files, *open_files};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            // Under the address sanitizer, freed memory is not held back for long.
            if (const char* asan = std::getenv("ASAN_OPTIONS")) {
                ::setenv("ASAN_OPTIONS", (std::string(asan) + ":quarantine_size_mb=4").c_str(), 1);
            }
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(unread_log ? log_pipe[1] : null, STDERR_FILENO);
            ::execl(SIGNALING_RELAY_PROGRAM, "signaling-relay", "--listen", listen.c_str(), nullptr);
            ::_exit(127);
        }
        if (unread_log) {
            ::close(log_pipe[1]);
            unread_log_ = log_pipe[0];
        }
        for (int i = 0; i < 500; ++i) {
            const int fd = loopback_connect(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~RelayProgram() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        if (unread_log_ >= 0) ::close(unread_log_);
    }
    std::uint16_t port() const { return port_; }
    std::string url() const { return fmt::format("ws://127.0.0.1:{}/morvik/ws", port_); }
    // Resident memory now, in KiB.
    long rss_kib() const { return signaling_relay::test::rss_kib_of(pid_); }
    // User and system time spent so far.
    std::chrono::milliseconds cpu() const {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid_));
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i >= 14) ticks += std::stol(field);
        }
        return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
    }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
    int unread_log_ = -1;
};

TEST(RelayProgram, AnswersEveryRegistrationWithTheDefaultIceConfig) {
    RelayProgram relay;
    auto client = SignalingClient::create(relay.url());
    client->set_session_id("111-111-111");
    ASSERT_TRUE(block_on(client->connect()));
    // One entry without URLs: no STUN or TURN server to wait for.
    EXPECT_EQ(block_on(client->wait_for_ice_config(5s)),
              (nlohmann::json{{"iceServers", {{{"urls", nlohmann::json::array()}}}}}));
}

// A log nobody reads (a paused terminal, a full pipe) holds up nothing:
// far more lines than the pipe holds, then a message is routed at once.
TEST(RelayProgram, RoutesWhileItsLogIsNotRead) {
    RelayProgram relay(std::nullopt, true);
    // Each a line "WebSocket handshake from ... failed".
    for (int i = 0; i < 2000; ++i) {
        const int fd = loopback_connect(relay.port());
        if (fd >= 0) ::close(fd);
    }
    auto host = SignalingClient::create(relay.url());
    host->set_session_id("222-222-222");
    auto host_connected = block_on(runtime::with_timeout(5s, host->connect()));
    ASSERT_TRUE(host_connected && *host_connected);
    ASSERT_TRUE(block_on(host->wait_for_ice_config(5s)));
    auto viewer = SignalingClient::create(relay.url());
    viewer->set_session_id("111-111-111");
    auto viewer_connected = block_on(runtime::with_timeout(5s, viewer->connect()));
    ASSERT_TRUE(viewer_connected && *viewer_connected);
    ASSERT_TRUE(block_on(viewer->send_to("222-222-222", "connect-request", nlohmann::json::object())));
    auto m = block_on(runtime::with_timeout(5s, host->recv()));
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->type, "connect-request");
}

TEST(RelayProgram, PausesAcceptsWhileOpenFilesAreExhaustedAndServesOnceFree) {
    RelayProgram relay(32);
    std::vector<int> hogs;
    for (int i = 0; i < 64; ++i) {
        const int fd = loopback_connect(relay.port());
        if (fd >= 0) hogs.push_back(fd);
    }
    // The backlog holds connections the relay cannot accept now.
    const auto before = relay.cpu();
    std::this_thread::sleep_for(1s);
    EXPECT_LT((relay.cpu() - before).count(), 200) << "the relay spins on failed accepts";

    for (int fd : hogs) ::close(fd);
    auto client = SignalingClient::create(relay.url());
    client->set_session_id("111-111-111");
    auto ok = block_on(client->connect());
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(block_on(client->wait_for_ice_config(5s)));
}

// 1,000 connections from 16 addresses that never register: half start a
// message of 256 KiB (the relay closes them past 4 KiB), half hold an
// unfinished one of 4,000 bytes; the relay's memory stays within a bound, and
// every one is closed once its time to register is up.
TEST(RelayProgram, StaysWithinItsMemoryAgainstAThousandHostileConnections) {
    RelayProgram relay(4096);
    const long before = relay.rss_kib();
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<RawClient>> hostile;
    const std::string fragment(4096, 'x');
    for (int i = 0; i < 1000; ++i) {
        hostile.push_back(std::make_unique<RawClient>(
            relay.port(), RawClient::Setup{.source = fmt::format("127.0.1.{}", 1 + i % 16)}));
        auto& c = *hostile.back();
        if (i % 2 == 0) {
            ASSERT_TRUE(c.send_frame(0x01, std::string(4000, 'x')));
            continue;
        }
        if (!c.send_frame(0x01, fragment)) continue;
        for (int k = 1; k < 64 && c.send_frame(0x00, fragment); ++k) {
        }
    }
    // Once this one is answered, the relay has taken all the others in.
    RawClient probe(relay.port());
    ASSERT_TRUE(probe.register_number("111-111-111"));
    ASSERT_TRUE(probe.read_message());
    const long after = relay.rss_kib();
    RecordProperty("rss_before_kib", std::to_string(before));
    RecordProperty("rss_after_kib", std::to_string(after));
    std::printf("relay RSS: %ld KiB before, %ld KiB with 1,000 hostile connections\n", before, after);
    EXPECT_LT(after - before, 64 << 10);
    for (auto& c : hostile) EXPECT_TRUE(c->closed_by_relay());
}

// 64 connections from each of 16 addresses register and start a message of
// 1 MiB to a program that is online, and never end it: the relay holds at
// most its budget (64 MiB, 4 MiB from one address), cutting the connections
// past it, and closes the rest when their time to end the message is up.
TEST(RelayProgram, HoldsAtMostItsBudgetOfUnfinishedMessages) {
    RelayProgram relay(4096);
    RawClient target(relay.port(), {.source = "127.0.0.2"});
    ASSERT_TRUE(target.register_number("111-111-111"));
    ASSERT_TRUE(target.read_message());
    const long before = relay.rss_kib();
    std::vector<std::unique_ptr<RawClient>> hostile;
    const std::string start = R"({"type":"offer","to":"111-111-111","payload":")";
    const std::string message = start + std::string((1 << 20) - start.size() - 64, 'x');
    for (int i = 0; i < 16 * 64; ++i) {
        auto c = std::make_unique<RawClient>(
            relay.port(), RawClient::Setup{.source = fmt::format("127.0.3.{}", 1 + i % 16), .limit = 15s});
        if (!c->register_number(fmt::format("600-{:03}-{:03}", i % 16, i / 16))) continue;
        if (c->send_frame(0x01, message)) hostile.push_back(std::move(c));
    }
    RawClient probe(relay.port());
    ASSERT_TRUE(probe.register_number("222-222-222"));
    ASSERT_TRUE(probe.read_message());
    const long after = relay.rss_kib();
    std::printf("relay RSS: %ld KiB before, %ld KiB with %zu connections holding unfinished messages\n", before,
                after, hostile.size());
    EXPECT_LT(after - before, 128 << 10);
    for (auto& c : hostile) EXPECT_TRUE(c->closed_by_relay());
}

// One address that opens far more connections than the relay has files for
// gets only its share: a client from another address registers at once.
TEST(RelayProgram, ServesOtherAddressesWhileOneHoldsAllItMay) {
    RelayProgram relay(256);
    std::vector<std::unique_ptr<RawClient>> hogs;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        try {
            auto c = std::make_unique<RawClient>(relay.port(), RawClient::Setup{.limit = 1s});
            // Registered, so no time limit on registering closes them; all
            // with one number and its proof, since an address may bind few.
            ASSERT_TRUE(c->send_text(R"({"type":"register","from":"500-000-000","payload":{"proof":"hog"}})"));
            auto m = c->read_message();
            if (m && m->find(R"("type":"ice-config")") != std::string::npos) {
                hogs.push_back(std::move(c));
            } else {
                ++refused;
            }
        } catch (const std::runtime_error&) {
            ++refused;
        }
    }
    EXPECT_EQ(hogs.size(), 64u);
    EXPECT_EQ(refused, 300 - 64);
    RawClient other(relay.port(), {.source = "127.0.0.2"});
    ASSERT_TRUE(other.register_number("111-111-111"));
    auto m = other.read_message();
    ASSERT_TRUE(m);
    EXPECT_NE(m->find(R"("type":"ice-config")"), std::string::npos) << *m;
}

std::pair<int, std::string> run(const std::string& args) {
    std::string command = std::string(SIGNALING_RELAY_PROGRAM) + " " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(RelayProgram, HelpPrintsUsage) {
    auto [status, out] = run("--help");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out.starts_with("Usage: signaling-relay [options]")) << out;
    for (const char* option : {"--listen", "--cert", "--key", "--ice-config"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option;
    }
    // The limits, as the defaults have them.
    for (const char* limit : {"65,536 bound numbers", "at most 16 bound from one address", "30 days",
                              "64 connections open from one address", "register within 5 s", "4 KiB in one message",
                              "32 levels", "pass 1 MiB", "4 MiB - 64 KiB", "for 20 s", "4,096 addresses",
                              "only 16 programs can bind", "16 connections of one address registered without a proof",
                              "within 10 s", "at most 64 MiB", "4 MiB of them from one address"}) {
        EXPECT_NE(out.find(limit), std::string::npos) << limit;
    }
    auto [bad, message] = run("--frobnicate");
    EXPECT_EQ(bad, 2);
    EXPECT_NE(message.find("unknown option --frobnicate"), std::string::npos) << message;
}

}  // namespace
}  // namespace remote_desktop_core::test
