#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace remote_desktop_core::network::signaling {

// The parts of a ws or wss URL that the WebSocket connect needs.
struct WebSocketUrl {
    bool secure = false;
    std::string host;         // without brackets; the name the certificate must carry
    std::string port;         // explicit, or 80 / 443
    std::string host_header;  // host (bracketed when IPv6) and the explicit port, if any
    std::string target;       // path and query of the upgrade request
    std::string redacted;     // the URL without user-info, query and fragment, for logs
};

// Reads scheme://[user-info@]host[:port][/path][?query][#fragment].
std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view url);

// The URL without user-info, query and fragment (which may carry credentials);
// a URL that cannot be read is shown as its scheme and host part, or "<invalid URL>".
std::string redact_url(std::string_view url);

}  // namespace remote_desktop_core::network::signaling
