#include "log/test_sink.hpp"
#include "network/signaling_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/loopback.hpp"
#include "support/relay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <mutex>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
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

SignalingMessage refusal(const std::string& reason) {
    return {"error", std::nullopt, std::nullopt, nlohmann::json{{"reason", reason}}};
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
    m = block_on(anonymous->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, refusal("not registered"));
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
    EXPECT_EQ(*m, (SignalingMessage{"error", std::nullopt, std::nullopt, nlohmann::json{{"reason", "peer offline"}}}));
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
        auto m = block_on(c.sender->recv());
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, refusal(c.reason));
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
        auto m = block_on(squatter->recv());
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, refusal(c.reason));
        // The squatter keeps the number it had, the owner keeps its own.
        EXPECT_EQ(relay->registered(number), owner_id);
        ASSERT_TRUE(block_on(viewer->send_to(number, "connect-request", nlohmann::json::object())));
        m = block_on(owner->recv());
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
    auto m = block_on(squatter->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, refusal("number belongs to another identity: register needs its proof"));
    EXPECT_EQ(relay->registered(number), std::nullopt);
    auto back = connected(relay, "");
    ASSERT_TRUE(block_on(back->send(registration(number, proof))));
    ASSERT_TRUE(relay.wait_registered(number));
    ASSERT_TRUE(block_on(viewer->send_to(number, "connect-request", nlohmann::json::object())));
    m = block_on(back->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "connect-request");
}

TEST(Relay, ForgetsTheBindingFreeLongestWhenFull) {
    TestRelay::Config cfg;
    cfg.tune = [](signaling_relay::Options& o) { o.max_bindings = 2; };
    TestRelay relay(cfg);
    auto bind = [&](const std::string& number, const std::string& proof) {
        auto client = connected(relay, "");
        EXPECT_TRUE(block_on(client->send(registration(number, proof))));
        EXPECT_TRUE(relay.wait_registered(number));
        return client;
    };
    auto held = bind("111-111-111", "p1");
    bind("222-222-222", "p2").reset();
    ASSERT_TRUE(relay->wait_until([](const auto& o) { return o.open.size() == 1; }, 5s));
    // Full: the free binding goes, the held one stays.
    auto third = bind("333-333-333", "p3");
    auto free_again = connected(relay, "222-222-222");
    auto refused = connected(relay, "");
    ASSERT_TRUE(block_on(refused->send(registration("111-111-111", "another"))));
    auto m = block_on(refused->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, refusal("number belongs to another identity: wrong proof"));
    // Every binding held now: a new one is refused, not made by evicting.
    ASSERT_TRUE(block_on(refused->send(registration("444-444-444", "p4"))));
    m = block_on(refused->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, refusal("too many numbers bound"));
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
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A WebSocket client by hand that registers and then never reads, with a
// small receive buffer so the relay's writes stall soon.
class StalledClient {
public:
    StalledClient(std::uint16_t port, const std::string& number) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        write_all("GET /morvik/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string response;
        char c;
        while (!response.ends_with("\r\n\r\n") && ::read(fd_, &c, 1) == 1) response += c;
        if (!response.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade: " + response);
        const std::string text = R"({"type":"register","from":")" + number + R"(","to":null,"payload":null})";
        // A masked text frame (client frames must be masked; a zero mask keeps the bytes).
        std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
        write_all(frame + text);
    }
    ~StalledClient() { ::close(fd_); }

private:
    void write_all(std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    int fd_ = -1;
};

TEST(Relay, DropsAConnectionThatStopsReading) {
    RelayLog log;
    TestRelay::Config cfg;
    cfg.log = log.sink();
    // Only the write's time limit can end it here.
    cfg.tune = [](signaling_relay::Options& o) {
        o.max_unsent_bytes = o.max_queued_per_sender = std::size_t{64} << 20;
        o.max_write_stall = 300ms;
    };
    TestRelay relay(cfg);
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
    TestRelay::Config cfg;
    cfg.log = log.sink();
    TestRelay relay(cfg);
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

TEST(Relay, LogsRegisteredNumbersEscapedAndShortened) {
    struct Case {
        std::string number;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"111-111-111", "111-111-111"},
        {"1\nconnection 9 registered 2", "1\\x0aconnection 9 registered 2"},
        {"\x1b[2J\r", "\\x1b[2J\\x0d"},
        {"a\\b", "a\\\\b"},
        {"\xc2\x85", "\\xc2\\x85"},
        {std::string(200, '9'), std::string(80, '9') + "…"},
        {[] { std::string s; for (int i = 0; i < 100; ++i) s += "й"; return s; }(),
         [] { std::string s; for (int i = 0; i < 80; ++i) s += "й"; return s + "…"; }()},
    };
    RelayLog log;
    TestRelay::Config cfg;
    cfg.log = log.sink();
    TestRelay relay(cfg);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        auto client = connected(relay, c.number);
        auto id = relay->registered(c.number);
        ASSERT_TRUE(id);
        EXPECT_TRUE(log.contains(fmt::format("connection {} registered {}", *id, c.logged)));
    }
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
    auto refused = block_on(client->recv());
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, refusal("peer offline"));
    EXPECT_TRUE(relay.observed().frames.empty());
    EXPECT_EQ(relay.observed().accepted, 1u);
}

// The relay program started the way scripts/run starts it: only --listen.
class RelayProgram {
public:
    explicit RelayProgram(std::optional<rlim_t> open_files = std::nullopt) : port_(free_loopback_port()) {
        const std::string listen = fmt::format("127.0.0.1:{}", port_);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (open_files) {
                const rlimit limit{*open_files, *open_files};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execl(SIGNALING_RELAY_PROGRAM, "signaling-relay", "--listen", listen.c_str(), nullptr);
            ::_exit(127);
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
    }
    std::uint16_t port() const { return port_; }
    std::string url() const { return fmt::format("ws://127.0.0.1:{}/morvik/ws", port_); }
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
    auto [bad, message] = run("--frobnicate");
    EXPECT_EQ(bad, 2);
    EXPECT_NE(message.find("unknown option --frobnicate"), std::string::npos) << message;
}

}  // namespace
}  // namespace remote_desktop_core::test
