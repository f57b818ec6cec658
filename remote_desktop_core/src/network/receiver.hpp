#pragma once

#include "error/app_error.hpp"
#include "input/injector.hpp"
#include "network/auth_gate.hpp"
#include "network/data_channel.hpp"
#include "network/frame_flow.hpp"
#include "network/injector_queue.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "stream/video_frame.hpp"

#include <atomic>
#include <memory>

namespace remote_desktop_core::network {

// The running handler of one session's channel, for whoever ends the session.
class ReceiverControl {
public:
    ReceiverControl(runtime::TaskHandle task, std::shared_ptr<InjectorQueue> injector,
                    std::shared_ptr<std::atomic<bool>> authorized);

    // No message of the channel is handled from now on; input not yet applied
    // is discarded and keys still down are released. Once this returns
    // nothing of the session reaches the display. Safe to call again.
    runtime::Task<void> stop();

private:
    runtime::TaskHandle task_;
    std::shared_ptr<InjectorQueue> injector_;
    std::shared_ptr<std::atomic<bool>> authorized_;
};

// What a receiving session hands out: its pictures, its password status and
// the handle that ends it.
struct Receiving {
    runtime::Receiver<stream::VideoFrame> video;
    AuthWatch auth;
    std::shared_ptr<ReceiverControl> control;
};

// Takes the channel's incoming messages and handles them until it closes
// (what is still queued then is not handled) or the control stops it:
// pictures go to the returned queue, input to the injector (host), the
// password to the gate (host) or the verdict to the status (viewer).
// An injector is only accepted together with a gate.
Result<Receiving> start_receiver(
    std::shared_ptr<DataChannel> channel, std::shared_ptr<FrameFlow> flow,
    std::unique_ptr<input::InputInjector> injector, std::shared_ptr<AuthGate> gate);

}  // namespace remote_desktop_core::network
