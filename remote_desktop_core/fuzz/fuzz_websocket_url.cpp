// The signaling URL from the environment or the build. What the log shows
// never carries user-info, a query or a fragment, whatever the text; an
// accepted URL puts no blank or control character into the upgrade request.
#include "check.hpp"
#include "network/websocket_url.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool clean(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

// A text fit for the log: "<invalid URL>", or a scheme, "://" and an
// authority without user-info, then a path; never a query or a fragment.
void check_shown(std::string_view shown) {
    if (shown == "<invalid URL>") return;
    const auto separator = shown.find("://");
    FUZZ_CHECK(separator != std::string_view::npos && separator > 0);
    FUZZ_CHECK(std::all_of(shown.begin(), shown.begin() + separator, is_scheme_char));
    const std::string_view rest = shown.substr(separator + 3);
    FUZZ_CHECK(rest.find_first_of("?#") == std::string_view::npos);
    FUZZ_CHECK(rest.substr(0, rest.find('/')).find('@') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote_desktop_core::network::signaling;
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const std::string shown = redact_url(url);
    check_shown(shown);

    const auto parsed = parse_websocket_url(url);
    if (!parsed) {
        // The error goes to the log as well.
        FUZZ_CHECK(parsed.error().find_first_of("?#@") == std::string::npos);
        return 0;
    }
    FUZZ_CHECK(parsed->redacted == shown);
    FUZZ_CHECK(!parsed->host.empty() && clean(parsed->host));
    FUZZ_CHECK(clean(parsed->host_header) && parsed->host_header.find(parsed->host) != std::string::npos);
    FUZZ_CHECK(parsed->target.starts_with('/') && clean(parsed->target));
    FUZZ_CHECK(parsed->target.find('#') == std::string::npos);
    const unsigned long port = std::stoul(parsed->port);
    FUZZ_CHECK(port >= 1 && port <= 65535);
    // What the connect uses reads back the same from the redacted form, but for the query.
    const auto again = parse_websocket_url(shown);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->secure == parsed->secure && again->host == parsed->host && again->port == parsed->port &&
               again->host_header == parsed->host_header);
    FUZZ_CHECK(parsed->target.starts_with(again->target));
    return 0;
}
