#include "network/ice_server.hpp"
#include "network/webrtcbin_ice.hpp"
#include "support/env_guard.hpp"

#include <gtest/gtest.h>

namespace {

using remote_desktop_core::network::IceServer;
using remote_desktop_core::network::percent_encode;
using remote_desktop_core::network::to_webrtcbin;
using remote_desktop_core::network::WebRtcBinIce;
using remote_desktop_core::network::WebRtcIceServer;
using remote_desktop_core::test::EnvGuard;
using nlohmann::json;

IceServer stun(std::string url) { return IceServer{{std::move(url)}, std::nullopt, std::nullopt}; }

TEST(IceServerFromEnv, WithoutTurnUrlGivesTheTwoDefaultsInOrder) {
    EnvGuard env;
    env.unset("TURN_URL");
    env.set("TURN_USER", "ignored");
    const auto servers = IceServer::from_env();
    ASSERT_EQ(servers, IceServer::default_stun());
    ASSERT_EQ(servers.size(), 2u);
    for (const auto& s : servers) {
        ASSERT_EQ(s.urls.size(), 1u);
        EXPECT_TRUE(s.urls[0].starts_with("stun:")) << s.urls[0];
        EXPECT_TRUE(s.urls[0].ends_with(":19302")) << s.urls[0];
        EXPECT_FALSE(s.username);
        EXPECT_FALSE(s.credential);
    }
    EXPECT_NE(servers[0].urls, servers[1].urls);
}

TEST(IceServerFromEnv, TurnUrlGivesDerivedStunThenTurn) {
    const struct {
        std::string turn_url;
        std::vector<std::string> stun;  // empty: no STUN entry
    } cases[] = {
        {"turn:relay:3478", {"stun:relay:3478"}},
        {"turn://relay:3478", {"stun:relay:3478"}},
        {"turn:////relay", {"stun:relay"}},
        {"turn:///relay", {"stun:/relay"}},
        {"turn:relay:3478?transport=tcp", {"stun:relay:3478?transport=tcp"}},
        {"relay", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("TURN_URL", c.turn_url);
        env.set("TURN_USER", "user");
        env.set("TURN_PASSWORD", "secret");
        std::vector<IceServer> expected;
        if (!c.stun.empty()) expected.push_back(stun(c.stun[0]));
        expected.push_back(IceServer{{c.turn_url}, "user", "secret"});
        EXPECT_EQ(IceServer::from_env(), expected) << c.turn_url;
    }
}

TEST(IceServerFromEnv, MissingOrNonUnicodeCredentialsAreNoneAndBecomeEmptyTexts) {
    EnvGuard env;
    env.set("TURN_URL", "turn:relay:3478");
    env.unset("TURN_USER");
    env.set("TURN_PASSWORD", "\xff\xfe");
    const auto servers = IceServer::from_env();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_FALSE(servers[1].username);
    EXPECT_FALSE(servers[1].credential);
    EXPECT_EQ(IceServer::to_webrtc(servers[1]), (WebRtcIceServer{{"turn:relay:3478"}, "", ""}));

    env.set("TURN_URL", "turn:\xc3\x28");
    EXPECT_EQ(IceServer::from_env(), IceServer::default_stun());
}

TEST(IceServerFromJson, ReadsEntriesAsObjectsOrArrays) {
    const auto payload = json::parse(R"({"iceServers": [
        {"urls": ["stun:a:1"], "extra": 5},
        {"urls": ["turn:b:2", "turns:b:3"], "username": "u", "credential": "c"},
        {"urls": [], "username": null},
        [["turn:c:4"], "u2"],
        [["stun:d:5"]],
        [["turn:e:6"], null, "c3"]
    ], "other": 1})");
    const auto servers = IceServer::from_json(payload);
    ASSERT_TRUE(servers);
    const std::vector<IceServer> expected = {
        stun("stun:a:1"),
        {{"turn:b:2", "turns:b:3"}, "u", "c"},
        {{}, std::nullopt, std::nullopt},
        {{"turn:c:4"}, "u2", std::nullopt},
        stun("stun:d:5"),
        {{"turn:e:6"}, std::nullopt, "c3"},
    };
    EXPECT_EQ(*servers, expected);
    // An empty list is no server at all, not an unreadable one.
    EXPECT_EQ(IceServer::from_json(json::parse(R"({"iceServers": []})")), std::vector<IceServer>{});
}

TEST(IceServerFromJson, RefusedPayloadsGiveNone) {
    const char* cases[] = {
        R"({})",
        R"({"iceServers": null})",
        R"({"iceServers": "stun:a:1"})",
        R"([{"urls": ["stun:a:1"]}])",
        R"("iceServers")",
        R"({"iceServers": [{"urls": "stun:a:1"}]})",
        R"({"iceServers": [{"urls": ["stun:a:1"]}, {"urls": "stun:b:1"}]})",
        R"({"iceServers": [{"urls": ["stun:a:1"], "username": 5}]})",
        R"({"iceServers": [{"urls": ["stun:a:1"], "credential": true}]})",
        R"({"iceServers": [{"username": "u"}]})",
        R"({"iceServers": [{"urls": [1]}]})",
        R"({"iceServers": [[["stun:a:1"], "u", "c", "x"]]})",
        R"({"iceServers": [[]]})",
        R"({"iceServers": [["stun:a:1"]]})",
        R"({"iceServers": [5]})",
    };
    for (const char* text : cases) EXPECT_FALSE(IceServer::from_json(json::parse(text))) << text;
}

TEST(WebRtcBinIce, MapsToWebrtcbinUriFormsWithEncodedCredentials) {
    const std::vector<WebRtcIceServer> servers = {
        {{"stun:first:3478", "stun:second:3478"}, "", ""},
        {{"turn:relay:3478?transport=tcp", "TURNS://relay:5349"}, "1700000000:user@x", "p/a+s=s:"},
        {{"stun://third:1"}, "", ""},
        {{}, "", ""},
        {{"turn:open:3478"}, "", ""},
    };
    const auto ice = to_webrtcbin(servers);
    ASSERT_TRUE(ice) << ice.error();
    const WebRtcBinIce expected{
        "stun://first:3478",
        {"turn://1700000000%3Auser%40x:p%2Fa%2Bs%3Ds%3A@relay:3478?transport=tcp",
         "turns://1700000000%3Auser%40x:p%2Fa%2Bs%3Ds%3A@relay:5349", "turn://:@open:3478"},
    };
    EXPECT_EQ(*ice, expected);
    EXPECT_EQ(percent_encode("AZaz09-._~ é"), "AZaz09-._~%20%C3%A9");
}

TEST(WebRtcBinIce, RefusesOtherSchemesWithoutShowingCredentials) {
    for (const char* url : {"", "relay:3478", "http://relay", "stuns:relay:1"}) {
        const auto ice = to_webrtcbin({{{url}, "user", "secret"}});
        ASSERT_FALSE(ice) << url;
        EXPECT_NE(ice.error().find("unsupported ICE server URL"), std::string::npos);
        EXPECT_EQ(ice.error().find("secret"), std::string::npos);
    }
}

}  // namespace
