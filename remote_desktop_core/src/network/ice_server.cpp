#include "network/ice_server.hpp"

#include "text/utf8.hpp"

#include <cstdlib>

namespace remote_desktop_core::network {
namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_valid_utf8(std::string_view(v))) return std::nullopt;
    return std::string(v);
}

// A string, or none for null; anything else refuses the entry.
bool optional_text(const nlohmann::json& value, std::optional<std::string>& out) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool url_list(const nlohmann::json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    for (const auto& url : value) {
        if (!url.is_string()) return false;
        out.push_back(url.get<std::string>());
    }
    return true;
}

std::optional<IceServer> entry(const nlohmann::json& value) {
    IceServer server;
    if (value.is_object()) {
        const auto urls = value.find("urls");
        if (urls == value.end() || !url_list(*urls, server.urls)) return std::nullopt;
        for (const auto& [key, field] : {std::pair{"username", &server.username}, {"credential", &server.credential}}) {
            const auto it = value.find(key);
            if (it != value.end() && !optional_text(*it, *field)) return std::nullopt;
        }
        return server;
    }
    if (value.is_array()) {
        if (value.empty() || value.size() > 3 || !url_list(value[0], server.urls)) return std::nullopt;
        if (value.size() > 1 && !optional_text(value[1], server.username)) return std::nullopt;
        if (value.size() > 2 && !optional_text(value[2], server.credential)) return std::nullopt;
        return server;
    }
    return std::nullopt;
}

}  // namespace

std::vector<IceServer> IceServer::default_stun() {
    return {
        IceServer{{"stun:stun.l.google.com:19302"}, std::nullopt, std::nullopt},
        IceServer{{"stun:stun1.l.google.com:19302"}, std::nullopt, std::nullopt},
    };
}

std::vector<IceServer> IceServer::from_env() {
    const auto turn_url = env_text("TURN_URL");
    if (!turn_url) return default_stun();

    std::vector<IceServer> servers;
    if (const auto colon = turn_url->find(':'); colon != std::string::npos) {
        std::string_view rest = std::string_view(*turn_url).substr(colon + 1);
        while (rest.starts_with("//")) rest.remove_prefix(2);
        servers.push_back(IceServer{{"stun:" + std::string(rest)}, std::nullopt, std::nullopt});
    }
    servers.push_back(IceServer{{*turn_url}, env_text("TURN_USER"), env_text("TURN_PASSWORD")});
    return servers;
}

std::optional<std::vector<IceServer>> IceServer::from_json(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto list = payload.find("iceServers");
    if (list == payload.end() || !list->is_array()) return std::nullopt;
    std::vector<IceServer> servers;
    for (const auto& value : *list) {
        auto server = entry(value);
        if (!server) return std::nullopt;
        servers.push_back(std::move(*server));
    }
    // An empty list is a relay's word that there is no STUN or TURN server to use.
    return servers;
}

WebRtcIceServer IceServer::to_webrtc(const IceServer& server) {
    return WebRtcIceServer{server.urls, server.username.value_or(""), server.credential.value_or("")};
}

}  // namespace remote_desktop_core::network
