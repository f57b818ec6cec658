/*
 * Tests check_sdp against session descriptions. A full data-channel description with ICE
 * credentials and a fingerprint passes with either CRLF or bare LF line ends. Every case that
 * lacks a required part, has one twice or starts wrongly must fail with the exact reason text
 * check_sdp returns.
 */
#include "network/sdp_check.hpp"

#include <gtest/gtest.h>

namespace {

using remote_desktop_core::network::check_sdp;

const std::string kValid =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=fingerprint:sha-256 AA:BB\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:efghijklmnopqrstuvwxyz\r\n"
    "a=sctp-port:5000\r\n";

// Removes the first occurrence of line from a copy of text. The line must be present: if find
// returns npos, erase throws std::out_of_range.
std::string without(std::string text, const std::string& line) {
    text.erase(text.find(line), line.size());
    return text;
}

TEST(SdpCheck, AcceptsADataChannelDescriptionWithCredentials) {
    EXPECT_TRUE(check_sdp(kValid));
    // Plain line ends and media-level fingerprints are fine as well.
    std::string lf = kValid;
    // std::erase drops every carriage return, which leaves bare LF line ends throughout.
    std::erase(lf, '\r');
    EXPECT_TRUE(check_sdp(lf));
}

TEST(SdpCheck, RefusesWhatWebrtcbinWouldAcceptBlindly) {
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "the text does not start with v="},
        {"hello", "the text does not start with v="},
        {"\r\n" + kValid, "the text does not start with v="},
        {"v=0\r\n", "no data channel section (m=application ... webrtc-datachannel)"},
        {without(kValid, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n") +
             "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
         "no data channel section (m=application ... webrtc-datachannel)"},
        {kValid + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "more than one data channel section"},
        {without(kValid, "a=ice-ufrag:abcd\r\n"), "no a=ice-ufrag"},
        {without(kValid, "a=ice-pwd:efghijklmnopqrstuvwxyz\r\n"), "no a=ice-pwd"},
        {without(kValid, "a=fingerprint:sha-256 AA:BB\r\n"), "no a=fingerprint"},
        {without(kValid, "a=fingerprint:sha-256 AA:BB\r\n") + "a=fingerprint:\r\n", "no a=fingerprint"},
    };
    // ASSERT_FALSE stops a case that unexpectedly succeeds, so error() is never read on a result
    // that holds a value.
    for (const auto& c : cases) {
        const auto r = check_sdp(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.reason) << c.text;
    }
}

}  // namespace
