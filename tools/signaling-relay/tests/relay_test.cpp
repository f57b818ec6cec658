#include "log/test_sink.hpp"
#include "network/signaling_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/relay.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

namespace remote_desktop_core::test {
namespace {

using namespace std::chrono_literals;
using network::SignalingClient;
using network::SignalingMessage;
using runtime::block_on;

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

    // A connection that registered nothing speaks for nobody.
    ASSERT_TRUE(block_on(anonymous->send(forged)));
    m = block_on(host->recv());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from, std::nullopt);
    EXPECT_EQ(m->type, "offer");
}

TEST_P(RelayTest, RoutesToTheLatestRegistration) {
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
