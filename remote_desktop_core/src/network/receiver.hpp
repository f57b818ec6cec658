#pragma once

#include "error/app_error.hpp"
#include "input/injector.hpp"
#include "network/auth_gate.hpp"
#include "network/data_channel.hpp"
#include "network/frame_flow.hpp"
#include "runtime/mpsc.hpp"
#include "stream/video_frame.hpp"

#include <memory>

namespace remote_desktop_core::network {

// What a receiving session hands out: its pictures and its password status.
struct Receiving {
    runtime::Receiver<stream::VideoFrame> video;
    AuthWatch auth;
};

// Takes the channel's incoming messages and handles them until it closes:
// pictures go to the returned queue, input to the injector (host), the
// password to the gate (host) or the verdict to the status (viewer).
// An injector is only accepted together with a gate.
Result<Receiving> start_receiver(
    std::shared_ptr<DataChannel> channel, std::shared_ptr<FrameFlow> flow,
    std::unique_ptr<input::InputInjector> injector, std::shared_ptr<AuthGate> gate);

}  // namespace remote_desktop_core::network
