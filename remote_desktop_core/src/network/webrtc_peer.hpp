#pragma once

#include "error/app_error.hpp"
#include "network/data_channel.hpp"
#include "network/ice_server.hpp"
#include "network/peer_connection.hpp"
#include "network/webrtc_session.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace remote_desktop_core::network {

// Viewer: the new peer connection and the hand-over of the first data channel
// the host announces.
struct PendingDataChannel {
    std::shared_ptr<PeerConnection> peer_connection;
    runtime::OneshotReceiver<std::shared_ptr<DataChannel>> channel_rx;

    // The viewer's session once the channel is there (at most the data-channel limit).
    runtime::Task<Result<WebRtcSession>> wait() &&;
};

// Host: the session and the offer text, with the candidates gathered.
struct CreatedOffer {
    WebRtcSession session;
    std::string sdp;
};

// Viewer: the answer text, with the candidates gathered, and the pending channel.
struct AnsweredOffer {
    std::string sdp;
    PendingDataChannel pending;
};

// Makes every peer connection from the ICE servers in force.
class WebRtcPeer {
public:
    explicit WebRtcPeer(std::vector<IceServer> servers) : ice_servers(std::move(servers)) {}

    // Host: a connection with its data channel.
    runtime::Task<Result<WebRtcSession>> create_connection() const;
    runtime::Task<Result<CreatedOffer>> create_offer() const;
    runtime::Task<Result<AnsweredOffer>> answer_offer(std::string offer_sdp) const;

    void set_ice_servers(std::vector<IceServer> servers) { ice_servers = std::move(servers); }

    std::vector<IceServer> ice_servers;
};

// Waits until ICE gathering is complete, at most the gathering limit; never fails.
runtime::Task<void> wait_ice_gathering(std::shared_ptr<PeerConnection> peer_connection);

}  // namespace remote_desktop_core::network
