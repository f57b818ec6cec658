#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace remote_desktop_core::network {

// GStreamer's SDP parser accepts nearly any text, so an offer or answer is
// checked first: "v=" on the first line, exactly one data-channel application
// section, ICE credentials and a DTLS fingerprint. The error says what is wrong.
std::expected<void, std::string> check_sdp(std::string_view text);

}  // namespace remote_desktop_core::network
