#pragma once

#include "log/log.hpp"

namespace remote_desktop_core::network {

// The one log module of the WebRTC peer, its session, channel and receiver.
inline constexpr log::Module kWebRtcLog{"remote_desktop_core::network::webrtc_peer"};

}  // namespace remote_desktop_core::network
