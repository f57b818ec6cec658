/*
 * Validates offer or answer text by splitting it into lines, then scanning every line once for
 * data-channel sections and the ICE and DTLS attributes. It reports the first missing or
 * duplicated requirement as text.
 */
#include "network/sdp_check.hpp"

#include <vector>

namespace remote_desktop_core::network {
namespace {

// Splits on '\n' and drops one trailing '\r', so CRLF and LF both work. A final newline adds no
// empty line: "v=0\r\nm=x\n" gives ["v=0", "m=x"].
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Needs at least one character after the prefix, so a bare "a=ice-pwd:" does not count.
bool has_value(std::string_view line, std::string_view prefix) {
    return line.starts_with(prefix) && line.size() > prefix.size();
}

}  // namespace

std::expected<void, std::string> check_sdp(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.empty() || !lines.front().starts_with("v=")) return std::unexpected("the text does not start with v=");

    std::size_t channels = 0;
    bool ufrag = false;
    bool pwd = false;
    bool fingerprint = false;
    for (const auto line : lines) {
        // Sections are counted rather than flagged, so a second one can be refused below.
        if (line.starts_with("m=application ") && line.find(" webrtc-datachannel") != std::string_view::npos) {
            ++channels;
        }
        ufrag = ufrag || has_value(line, "a=ice-ufrag:");
        pwd = pwd || has_value(line, "a=ice-pwd:");
        fingerprint = fingerprint || has_value(line, "a=fingerprint:");
    }
    // The checks run in this order, so only the first failure is reported.
    if (channels == 0) return std::unexpected("no data channel section (m=application ... webrtc-datachannel)");
    if (channels > 1) return std::unexpected("more than one data channel section");
    if (!ufrag) return std::unexpected("no a=ice-ufrag");
    if (!pwd) return std::unexpected("no a=ice-pwd");
    if (!fingerprint) return std::unexpected("no a=fingerprint");
    return {};
}

}  // namespace remote_desktop_core::network
