#pragma once

// Watching a peer connection's link: consent checks, the failed pair taken
// up again when the partner is heard, speaking up when the link is back,
// the bus's SCTP errors and the grace period of a failed link. Only
// included by .cpp files of this module.

#include "network/gst_handles.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace remote_desktop_core::network {

// What the watch reads and tells of the connection it watches.
class LinkWatch {
public:
    // The partner is gone; on a run-time worker, never on GStreamer's threads.
    virtual void lose_link(const std::string& reason) = 0;

    // Raised on every change of the connection state.
    std::atomic<std::uint64_t> state_changes{0};
    // Set while the link is failed.
    std::atomic<bool> failed{false};

protected:
    ~LinkWatch() = default;
};

// Switches on libnice's consent checks for `agent` (a NiceAgent), before
// any stream exists.
void watch_consent(GObject* agent);

// Watches the bus of `pipeline` and the connection state of `webrtc`; the
// watch ends with `watch`. Returns the id of the state handler, which the
// connection disconnects at teardown.
gulong watch_link(GstElement* pipeline, GstElement* webrtc, const std::weak_ptr<LinkWatch>& watch);

}  // namespace remote_desktop_core::network
