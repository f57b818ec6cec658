#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace remote_desktop_core::network {

// The WebRTC stack's form of one ICE server entry.
struct WebRtcIceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;

    bool operator==(const WebRtcIceServer&) const = default;
};

// One STUN or TURN server entry.
struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    static std::vector<IceServer> default_stun();
    // TURN_URL, TURN_USER, TURN_PASSWORD; the defaults when TURN_URL is unset.
    static std::vector<IceServer> from_env();
    // The list of an "ice-config" payload ({"iceServers": [...]}), or none;
    // an empty list means no STUN or TURN server.
    static std::optional<std::vector<IceServer>> from_json(const nlohmann::json& payload);
    static WebRtcIceServer to_webrtc(const IceServer& server);

    bool operator==(const IceServer&) const = default;
};

}  // namespace remote_desktop_core::network
