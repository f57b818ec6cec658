// The ICE servers of an "ice-config" payload from the signaling server, read
// as the signaling client reads JSON; and the TURN settings from the
// environment. An accepted list written in either JSON form reads back the same.
#include "check.hpp"
#include "json/strict_reader.hpp"
#include "network/ice_server.hpp"
#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using remote_desktop_core::network::IceServer;

nlohmann::json optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void check_list(const std::vector<IceServer>& servers) {
    nlohmann::json objects = nlohmann::json::array();
    nlohmann::json arrays = nlohmann::json::array();
    for (const auto& server : servers) {
        objects.push_back(nlohmann::json::object({{"urls", server.urls},
                                                  {"username", optional_json(server.username)},
                                                  {"credential", optional_json(server.credential)}}));
        arrays.push_back(
            nlohmann::json::array({server.urls, optional_json(server.username), optional_json(server.credential)}));
        const auto webrtc = IceServer::to_webrtc(server);
        FUZZ_CHECK(webrtc.urls == server.urls);
        FUZZ_CHECK(webrtc.username == server.username.value_or(""));
        FUZZ_CHECK(webrtc.credential == server.credential.value_or(""));
    }
    for (auto* list : {&objects, &arrays}) {
        const auto again = IceServer::from_json(nlohmann::json::object({{"iceServers", std::move(*list)}}));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == servers);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto doc = remote_desktop_core::json::parse(text)) {
        if (const auto servers = IceServer::from_json(doc->to_json())) check_list(*servers);
    }

    // TURN_URL as given: the TURN entry keeps it whole, last, after a derived
    // STUN entry when it has a colon; text that is not UTF-8 is not used.
    const std::string turn_url(text.substr(0, text.find('\0')));
    setenv("TURN_URL", turn_url.c_str(), 1);
    const auto servers = IceServer::from_env();
    unsetenv("TURN_URL");
    if (!remote_desktop_core::text::is_valid_utf8(std::string_view(turn_url))) {
        FUZZ_CHECK(servers == IceServer::default_stun());
        return 0;
    }
    FUZZ_CHECK(servers.size() == (turn_url.find(':') == std::string::npos ? 1u : 2u));
    FUZZ_CHECK(servers.back().urls == std::vector<std::string>{turn_url});
    FUZZ_CHECK(servers.front().urls.size() == 1);
    if (servers.size() == 2) FUZZ_CHECK(servers.front().urls[0].starts_with("stun:"));
    return 0;
}
