/*
 * Splits a ws or wss URL into the host, port, Host header, request target and a form fit for logs,
 * and builds the text that is logged when the URL cannot be parsed. parse_websocket_url finds the
 * scheme with scheme_length, cuts the authority at the first "/", "?" or "#", drops user-info up
 * to the last "@", then separates host and port, with a bracketed IPv6 host handled on its own.
 * redact_url reuses that parse and, when it fails, repeats the same scheme and authority cuts, so
 * user-info, query and fragment stay out of the result either way.
 */
#include "network/websocket_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace remote_desktop_core::network::signaling {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char so bytes above 0x7F never reach tolower as negative values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The length of the scheme when the URL starts with one followed by "://"
// (RFC 3986: a letter, then letters, digits, "+", "-" or "."). A later
// "://", say in the query, is no scheme.
std::optional<std::size_t> scheme_length(std::string_view url) {
    const auto is_alpha = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_scheme = [&](unsigned char c) {
        return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    if (url.empty() || !is_alpha(url.front())) return std::nullopt;
    const auto end = std::find_if_not(url.begin(), url.end(), is_scheme) - url.begin();
    if (!url.substr(end).starts_with("://")) return std::nullopt;
    return end;
}

// Blanks and control characters would end up in the upgrade request's lines.
bool is_clean(std::string_view text) {
    // Comparing as unsigned, c <= ' ' catches space, tab, CR, LF, NUL and every other byte below
    // 0x20; bytes above 0x7F pass.
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

}  // namespace

std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view url) {
    const auto scheme_end = scheme_length(url);
    if (!scheme_end) return std::unexpected("invalid URL: no scheme");
    const std::string scheme = lower(url.substr(0, *scheme_end));
    WebSocketUrl out;
    if (scheme == "wss") {
        out.secure = true;
    } else if (scheme != "ws") {
        return std::unexpected("unsupported URL scheme: " + scheme);
    }
    std::string_view rest = url.substr(*scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // The last "@" is used, so an "@" inside the user-info is removed too: "a@b@h" leaves "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view host;
    std::string_view port;
    bool bracketed = false;
    if (!authority.empty() && authority.front() == '[') {
        // "[]" yields an empty host, which is rejected below.
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid URL: unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        bracketed = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("invalid URL: text after the IPv6 address");
            port = after.substr(1);
        }
    } else {
        // The first colon splits host from port, so an unbracketed "::1" leaves an empty host and
        // "a:b:c" gives port "b:c", which fails the port check.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("invalid URL: empty host");
    if (!is_clean(host)) return std::unexpected("invalid URL: blank or control character in the host");
    // "h:" with nothing after the colon counts as no port: the default is used and the Host header
    // carries no colon.
    const bool explicit_port = !port.empty();
    if (explicit_port) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole text must be digits forming 1 to 65535; "80x" and "0" are rejected. "0080"
        // passes, and that text is kept as the port.
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return std::unexpected("invalid URL: bad port " + std::string(port));
        }
    }

    std::string_view path = tail.substr(0, tail.find_first_of("?#"));
    std::string_view query;
    // npos compares above every index, so with no "#" any "?" starts the query; in "/p?x=1#f" the
    // query is "?x=1", while in "/p#a?b" there is none.
    if (auto q = tail.find('?'); q != std::string_view::npos && q < tail.find('#')) {
        query = tail.substr(q, tail.find('#') == std::string_view::npos ? std::string_view::npos : tail.find('#') - q);
    }

    if (!is_clean(path) || !is_clean(query)) {
        return std::unexpected("invalid URL: blank or control character in the path or query");
    }

    out.host = std::string(host);
    out.port = explicit_port ? std::string(port) : (out.secure ? "443" : "80");
    const std::string shown_host = bracketed ? "[" + out.host + "]" : out.host;
    out.host_header = explicit_port ? shown_host + ":" + std::string(port) : shown_host;
    out.target = (path.empty() ? std::string("/") : std::string(path)) + std::string(query);
    // Built from the Host header and the path only, so user-info, query and fragment never appear.
    out.redacted = scheme + "://" + out.host_header + std::string(path);
    return out;
}

std::string redact_url(std::string_view url) {
    auto parsed = parse_websocket_url(url);
    if (parsed) return parsed->redacted;
    // Still never show user-info, a query or a fragment.
    const auto scheme_end = scheme_length(url);
    if (!scheme_end) return "<invalid URL>";
    std::string_view rest = url.substr(*scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return std::string(url.substr(0, *scheme_end + 3)) + std::string(authority);
}

}  // namespace remote_desktop_core::network::signaling
