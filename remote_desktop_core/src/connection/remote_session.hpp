#pragma once

#include "network/webrtc_session.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "stream/video_frame.hpp"

#include <optional>

namespace remote_desktop_core::connection {

// The live session: a host's two streaming tasks, or a viewer's video queue.
struct RemoteSession {
    network::WebRtcSession transport;
    std::optional<runtime::TaskHandle> sender_task;
    std::optional<runtime::TaskHandle> pipeline_task;
    std::optional<runtime::Receiver<stream::VideoFrame>> video_rx;
};

}  // namespace remote_desktop_core::connection
