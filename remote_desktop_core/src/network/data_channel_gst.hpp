#pragma once

#include "network/data_channel.hpp"
#include "network/gst_handles.hpp"

#include <memory>

namespace remote_desktop_core::network {

// Wraps a channel of webrtcbin (taking over the reference `channel`) and
// connects its signals at once. Safe on GStreamer's threads.
std::shared_ptr<DataChannel> wrap_data_channel(GstWebRTCDataChannel* channel);

}  // namespace remote_desktop_core::network
