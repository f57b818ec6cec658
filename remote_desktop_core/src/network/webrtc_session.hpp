#pragma once

#include "error/app_error.hpp"
#include "input/events.hpp"
#include "input/injector.hpp"
#include "network/auth_gate.hpp"
#include "network/data_channel.hpp"
#include "network/frame_flow.hpp"
#include "network/peer_connection.hpp"
#include "network/receiver.hpp"
#include "runtime/runtime.hpp"
#include "stream/video_frame.hpp"

#include <functional>
#include <memory>
#include <string>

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

    // Installs the message handler at once (see receiver.hpp). An injector is
    // only accepted together with a gate.
    Result<Receiving> start_receiving(
        std::unique_ptr<input::InputInjector> injector, std::shared_ptr<AuthGate> gate) const;

    // Host: the pipeline's question whether the next capture should wait.
    std::function<bool()> capture_backlogged() const;
    // Host: what the link was seen to carry, in bit/s (0 until known).
    std::function<std::uint32_t()> link_bitrate() const;
};

}  // namespace remote_desktop_core::network
