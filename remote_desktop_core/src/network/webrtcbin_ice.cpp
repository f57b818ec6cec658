/*
 * Turns the app's ICE server list into the URI strings webrtcbin takes, percent-encoding TURN user
 * names and passwords so that any character in them survives inside the URI.
 */
#include "network/webrtcbin_ice.hpp"

#include <algorithm>
#include <cctype>

namespace remote_desktop_core::network {
namespace {

// Used for the scheme only, so "STUN:" and "stun:" are treated alike.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        // Letters, digits and "-._~" pass through unchanged; every other byte becomes %XX in
        // uppercase hex, so "a b@" gives "a%20b%40".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::expected<WebRtcBinIce, std::string> to_webrtcbin(const std::vector<WebRtcIceServer>& servers) {
    WebRtcBinIce ice;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            const auto colon = url.find(':');
            const std::string scheme = colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
            std::string_view rest = colon == std::string::npos ? std::string_view() : std::string_view(url).substr(colon + 1);
            if (rest.starts_with("//")) rest.remove_prefix(2);
            if (scheme == "stun") {
                if (!ice.stun_server) ice.stun_server = "stun://" + std::string(rest);
            } else if (scheme == "turn" || scheme == "turns") {
                // Each TURN URL becomes its own entry, carrying its server's credentials.
                ice.turn_servers.push_back(scheme + "://" + percent_encode(server.username) + ":" +
                                           percent_encode(server.credential) + "@" + std::string(rest));
            } else {
                // The first unsupported URL ends the whole conversion, so nothing is returned for
                // the servers before it either.
                return std::unexpected("unsupported ICE server URL \"" + url + "\"");
            }
        }
    }
    return ice;
}

}  // namespace remote_desktop_core::network
