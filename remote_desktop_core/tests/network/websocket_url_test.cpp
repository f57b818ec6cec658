/*
 * Table tests for parse_websocket_url and redact_url. Each accepted URL is parsed and its parts
 * compared, and its redacted form is checked both as the parsed field and through redact_url. The
 * accepted cases show that the scheme matches without regard to case and the port defaults to 443
 * for wss and 80 for ws. They also show that the host header includes the port only when the URL
 * gives one, and that IPv6 brackets are dropped from the host but kept in the header. The target
 * keeps the query, drops the fragment and defaults to "/". Rejected URLs must fail with an exact
 * error and still redact.
 */
#include "network/websocket_url.hpp"

#include <gtest/gtest.h>

namespace remote_desktop_core::network::signaling {
namespace {

TEST(WebSocketUrl, ReadsTheParts) {
    struct Case {
        std::string url;
        bool secure;
        std::string host, port, host_header, target, redacted;
    };
    const std::vector<Case> cases = {
        {"wss://signal.example/morvik/ws", true, "signal.example", "443", "signal.example", "/morvik/ws",
         "wss://signal.example/morvik/ws"},
        {"ws://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/", "ws://127.0.0.1:8080"},
        {"WS://u:p@h:9/a/b?k=v&x=y#frag", false, "h", "9", "h:9", "/a/b?k=v&x=y", "ws://h:9/a/b"},
        {"wss://[::1]:8443/ws?token=t", true, "::1", "8443", "[::1]:8443", "/ws?token=t", "wss://[::1]:8443/ws"},
        {"ws://name@host?q", false, "host", "80", "host", "/?q", "ws://host"},
        // A "://" after the scheme is part of the query; the dropped fragment may hold anything.
        {"ws://h/ws?next=https://x", false, "h", "80", "h", "/ws?next=https://x", "ws://h/ws"},
        {"ws://h/p#a b\r\n", false, "h", "80", "h", "/p", "ws://h/p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parse_websocket_url(c.url);
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->secure, c.secure);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->host_header, c.host_header);
        EXPECT_EQ(u->target, c.target);
        EXPECT_EQ(u->redacted, c.redacted);
        EXPECT_EQ(redact_url(c.url), c.redacted);
    }
}

TEST(WebSocketUrl, RefusesWhatItCannotUseAndStillHidesCredentials) {
    struct Case {
        std::string url, error, redacted;
    };
    // For a rejected URL, redact_url keeps only the scheme and the authority without user info,
    // and gives "<invalid URL>" when no scheme is found, so none of the SECRET values appear in
    // the output.
    const std::vector<Case> cases = {
        {"signal.example/ws", "invalid URL: no scheme", "<invalid URL>"},
        {"https://u:p@signal.example/ws?t=1", "unsupported URL scheme: https", "https://signal.example"},
        {"ws://", "invalid URL: empty host", "ws://"},
        {"ws://host:0/", "invalid URL: bad port 0", "ws://host:0"},
        {"ws://u:p@host:99999/", "invalid URL: bad port 99999", "ws://host:99999"},
        {"ws://[::1/", "invalid URL: unclosed IPv6 address", "ws://[::1"},
        // What stands before a later "://" is no scheme.
        {"ws:/host/ws?token=SECRET&next=https://x", "invalid URL: no scheme", "<invalid URL>"},
        {"ws:/u:SECRET@h/x://y", "invalid URL: no scheme", "<invalid URL>"},
        {"w s://u:SECRET@h/", "invalid URL: no scheme", "<invalid URL>"},
        {"1ws://h/", "invalid URL: no scheme", "<invalid URL>"},
        {"://h/", "invalid URL: no scheme", "<invalid URL>"},
        // Blanks and line breaks would land in the upgrade request.
        {"ws://ho st/ws", "invalid URL: blank or control character in the host", "ws://ho st"},
        {"ws://u:p@host\r\nX: y/ws?t=1", "invalid URL: blank or control character in the host", "ws://host\r\nX: y"},
        {"ws://[::1\n]:80/", "invalid URL: blank or control character in the host", "ws://[::1\n]:80"},
        {"ws://host\x7f/", "invalid URL: blank or control character in the host", "ws://host\x7f"},
        {"ws://host/a b", "invalid URL: blank or control character in the path or query", "ws://host"},
        {"ws://host/ws\tx", "invalid URL: blank or control character in the path or query", "ws://host"},
        {"wss://u:p@host:443/ws?t=SECRET\r\nX-Injected: 1",
         "invalid URL: blank or control character in the path or query", "wss://host:443"},
        {"ws://host?t=1 HTTP/1.1", "invalid URL: blank or control character in the path or query", "ws://host"},
        {std::string("ws://host/\0x", 12), "invalid URL: blank or control character in the path or query", "ws://host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parse_websocket_url(c.url);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error(), c.error);
        EXPECT_EQ(redact_url(c.url), c.redacted);
    }
}

}  // namespace
}  // namespace remote_desktop_core::network::signaling
