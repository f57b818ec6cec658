#pragma once

#include "error/app_error.hpp"
#include "input/events.hpp"
#include "input/injector.hpp"
#include "network/auth_gate.hpp"
#include "network/data_channel.hpp"
#include "network/frame_flow.hpp"
#include "network/ice_server.hpp"
#include "network/peer_connection.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "stream/video_frame.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace remote_desktop_core::network {

// One live link: the peer connection and its data channel "remote-desktop".
// A cheap value; copies share both handles.
struct WebRtcSession {
    std::shared_ptr<PeerConnection> peer_connection;
    std::shared_ptr<DataChannel> data_channel;
    // What the host has sent and the viewer reported delivered.
    std::shared_ptr<FrameFlow> flow = std::make_shared<FrameFlow>();

    // Host: applies the viewer's answer.
    runtime::Task<Result<void>> set_remote_answer(std::string answer_sdp) const;

    // Each sends one wire message; a frame first waits while the channel
    // holds more than FrameFlow::kSendBacklog bytes.
    runtime::Task<Result<void>> send_frame(stream::VideoFrame frame) const;
    runtime::Task<Result<void>> send_input(input::InputEvent event) const;
    runtime::Task<Result<void>> send_auth(std::string password) const;

    // Installs the message handler at once (see receiver.cpp). An injector is
    // only accepted together with a gate.
    Result<std::pair<runtime::Receiver<stream::VideoFrame>, AuthWatch>> start_receiving(
        std::unique_ptr<input::InputInjector> injector, std::shared_ptr<AuthGate> gate) const;

    // Host: the pipeline's question whether the next capture should wait.
    std::function<bool()> capture_backlogged() const;
};

// Viewer: the new peer connection and the hand-over of the first data channel
// the host announces.
struct PendingDataChannel {
    std::shared_ptr<PeerConnection> peer_connection;
    runtime::OneshotReceiver<std::shared_ptr<DataChannel>> channel_rx;

    // The viewer's session once the channel is there (at most the data-channel limit).
    runtime::Task<Result<WebRtcSession>> wait() &&;
};

// Makes every peer connection from the ICE servers in force.
class WebRtcPeer {
public:
    explicit WebRtcPeer(std::vector<IceServer> servers) : ice_servers(std::move(servers)) {}

    // Host: a connection with its data channel.
    runtime::Task<Result<WebRtcSession>> create_connection() const;
    // Host: the session and the offer text, with the candidates gathered.
    runtime::Task<Result<std::pair<WebRtcSession, std::string>>> create_offer() const;
    // Viewer: the answer text, with the candidates gathered, and the pending channel.
    runtime::Task<Result<std::pair<std::string, PendingDataChannel>>> answer_offer(std::string offer_sdp) const;

    void set_ice_servers(std::vector<IceServer> servers) { ice_servers = std::move(servers); }

    std::vector<IceServer> ice_servers;
};

// Waits until ICE gathering is complete, at most the gathering limit; never fails.
runtime::Task<void> wait_ice_gathering(std::shared_ptr<PeerConnection> peer_connection);

}  // namespace remote_desktop_core::network
