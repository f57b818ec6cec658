// connect_signaling and wait_for_connect_request against the in-process relay.
#include "e2e_support.hpp"

#include "log/test_sink.hpp"
#include "network/ice_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace remote_desktop_core::test {
namespace {

using log::Level;

runtime::Timeouts quick() {
    runtime::Timeouts t = short_timeouts();
    t.ice_config = 200ms;
    return t;
}

TEST(ConnectSignaling, TakesOverTheIceListOnlyFromAReadableIceConfig) {
    runtime::ScopedTimeouts timeouts(quick());
    const nlohmann::json two = {{"iceServers",
                                 {{{"urls", {"stun:127.0.0.1:3478"}}},
                                  {{"urls", {"turn:127.0.0.1:3478"}}, {"username", "u"}, {"credential", "c"}}}}};
    const struct {
        const char* name;
        std::optional<nlohmann::json> ice_config;
        bool replaced;
        const char* info;
        const char* warn;
    } cases[] = {
        {"none", std::nullopt, false, nullptr, nullptr},
        {"unreadable", nlohmann::json{{"iceServers", "stun:127.0.0.1:3478"}}, false, nullptr,
         "ice-config пришёл нечитаемым, остаёмся на настройках окружения"},
        {"empty: no server at all", nlohmann::json{{"iceServers", nlohmann::json::array()}}, true,
         "ICE-конфиг от сигналинга: 0 серверов", nullptr},
        {"two entries", two, true, "ICE-конфиг от сигналинга: 2 сервера", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::TestSink sink;
        TestRelay::Config config;
        config.ice_config = c.ice_config;
        TestRelay relay(config);
        ConnectionManager m(relay.url());
        const auto before = m.peer.ice_servers;
        auto r = runtime::block_on(m.connect_signaling(kHostId));
        ASSERT_TRUE(r.has_value()) << text_of(r);
        ASSERT_TRUE(m.signaling);
        if (c.replaced) {
            EXPECT_EQ(m.peer.ice_servers, *network::IceServer::from_json(*c.ice_config));
        } else {
            EXPECT_EQ(m.peer.ice_servers, before);
        }
        if (c.info) {
            EXPECT_TRUE(sink.contains(Level::Info, c.info));
        }
        if (c.warn) {
            EXPECT_TRUE(sink.contains(Level::Warn, c.warn));
        } else {
            EXPECT_FALSE(sink.contains(Level::Warn, "ice-config пришёл нечитаемым, остаёмся на настройках окружения"));
        }
    }
}

// One connection serves the program: the relay delivers to a number's newest
// registration, so a second would take the first one's partners away.
TEST(ConnectSignaling, EveryAttemptKeepsTheOneClientOfItsNumber) {
    runtime::ScopedTimeouts timeouts(quick());
    TestRelay relay;
    ConnectionManager m(relay.url());
    ASSERT_TRUE(runtime::block_on(m.connect_signaling(kHostId)));
    auto first = m.signaling;
    const auto registered = relay.wait_registered(kHostId);
    ASSERT_TRUE(registered);
    relay->stop_listening();
    EXPECT_TRUE(runtime::block_on(m.connect_signaling(kHostId)));
    EXPECT_EQ(m.signaling, first);
    relay->start_listening();
    ASSERT_TRUE(runtime::block_on(m.connect_signaling(kHostId)));
    EXPECT_EQ(m.signaling, first);
    EXPECT_EQ(relay->observed().accepted, 1u);
    EXPECT_EQ(relay->registered(kHostId), registered);
}

// Stand-by against a server that is down at start: the host keeps trying
// with the reconnection pauses, says why, and is reachable within one pause
// of the server's return.
TEST(ConnectSignaling, AStandByHostKeepsTryingUntilTheServerIsBack) {
    runtime::Timeouts t = quick();
    t.reconnect_unit = 50ms;
    runtime::ScopedTimeouts timeouts(t);
    log::TestSink sink;
    TestRelay relay;
    relay->stop_listening();
    ConnectionManager m(relay.url());
    auto r = runtime::block_on(m.connect_signaling(kHostId, true));
    ASSERT_TRUE(r.has_value()) << text_of(r);
    ASSERT_TRUE(m.signaling);
    EXPECT_FALSE(m.signaling->online().borrow());
    // The reason is in the log, beside the supervisor's retry lines.
    const auto warnings = sink.messages(Level::Warn);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line) {
                                return line.starts_with(
                                    "Сигналинг недоступен (Network error: WebSocket connection failed: ");
                            }),
              1);
    // 50, 100, 200 ms: the next pause is 400 ms.
    ASSERT_TRUE(eventually([&] { return sink.count("Нет связи с сигналингом, следующая попытка через 8s") == 1; }));
    auto waiting = spawn_step(ConnectionManager::wait_for_connect_request(m.signaling));

    relay->start_listening();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay.wait_registered(kHostId, 0, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - back, 8 * t.reconnect_unit + 1s);
    EXPECT_TRUE(eventually([&] { return m.signaling->online().borrow(); }));
    auto viewer = scripted_partner(relay.url(), kViewerId);
    ASSERT_TRUE(runtime::block_on(viewer->send_to(kHostId, "connect-request", nlohmann::json::object())));
    auto from = waiting.get();
    ASSERT_TRUE(from.has_value());
    ASSERT_TRUE(from->has_value()) << from->error().to_string();
    EXPECT_EQ((*from)->from, kViewerId);
}

// A request whose sender is missing or not a number in text form is skipped
// with a warning that does not carry the text; the next good one is returned.
TEST(WaitForRequest, SkipsRequestsWithoutAReadableSender) {
    runtime::ScopedTimeouts timeouts(quick());
    log::TestSink sink;
    TestRelay relay;
    ConnectionManager m(relay.url());
    ASSERT_TRUE(runtime::block_on(m.connect_signaling(kHostId)));
    auto waiting = spawn_step(ConnectionManager::wait_for_connect_request(m.signaling));

    auto host_connection = relay.wait_registered(kHostId);
    ASSERT_TRUE(host_connection);
    relay->send_text(*host_connection, R"({"type":"connect-request","from":null,"to":"111-111-111","payload":{}})");
    // The relay takes only numbers in text form, so the odd sender comes from it.
    relay->send_text(*host_connection, R"({"type":"connect-request","from":"123456789","to":"111-111-111","payload":{}})");
    ASSERT_TRUE(eventually([&] { return sink.messages(Level::Warn).size() >= 2; }));
    EXPECT_FALSE(waiting.done());

    auto good = scripted_partner(relay.url(), "333-333-333");
    ASSERT_TRUE(runtime::block_on(good->send_to(kHostId, "connect-request", nlohmann::json::object())));
    auto from = waiting.get();
    ASSERT_TRUE(from.has_value());
    ASSERT_TRUE(from->has_value()) << from->error().to_string();
    EXPECT_EQ((*from)->from, "333-333-333");
    for (const auto& line : sink.messages(Level::Warn)) EXPECT_EQ(line.find("123456789"), std::string::npos);
}

}  // namespace
}  // namespace remote_desktop_core::test
