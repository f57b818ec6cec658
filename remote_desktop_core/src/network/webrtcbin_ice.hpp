#pragma once

#include "network/ice_server.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote_desktop_core::network {

// webrtcbin takes ICE servers as URIs: one "stun-server" (stun://host:port) and
// any number of "add-turn-server" (turn(s)://user:pass@host:port[?transport=...]).
struct WebRtcBinIce {
    std::optional<std::string> stun_server;
    std::vector<std::string> turn_servers;

    bool operator==(const WebRtcBinIce&) const = default;
};

// Only the first STUN URL is kept (webrtcbin has one STUN property). A URL of
// another scheme is refused with a text naming it; credentials never appear in it.
std::expected<WebRtcBinIce, std::string> to_webrtcbin(const std::vector<WebRtcIceServer>& servers);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text);

}  // namespace remote_desktop_core::network
