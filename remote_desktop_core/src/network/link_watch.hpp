#pragma once

// Watching a peer connection's link: consent checks, the failed pair taken
// up again when the partner is heard, speaking up when the link is back,
// the bus's SCTP errors and the grace period of a failed link. Only
// included by .cpp files of this module.

#include "network/gst_handles.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace remote_desktop_core::network {

// What the watch reads and tells of the connection it watches.
class LinkWatch {
public:
    // The partner is gone; on a run-time worker, never on GStreamer's threads.
    virtual void lose_link(const std::string& reason) = 0;

    // Raised each time a failed link is back.
    std::atomic<std::uint64_t> recoveries{0};

    // From a failure until the link is back: whether the state reads
    // connected now, and whether the partner was heard since the failure.
    struct Failure {
        bool failed = false;
        bool connected = false;
        bool heard = false;
    };
    std::mutex failure_mutex;
    Failure failure;

protected:
    ~LinkWatch() = default;
};

// What a change of the connection state is to the link.
enum class LinkTurn { Failed, Back, Other };

// Follows one change of the connection state (on any thread). The first
// failure starts the grace period, counted from then however the state moves
// meanwhile. Only the link connected again with the partner heard on it since
// the failure ends it: libnice can read "connected" again on a pair that
// carries nothing (a partner that gave up and closed its TCP candidates).
// A link that is not back within the grace is lost. Back is the turn of the
// state to connected while failed, heard or not.
LinkTurn follow_connection_state(const std::weak_ptr<LinkWatch>& watch, GstWebRTCPeerConnectionState state);

// Data came from the partner after a failure (on any thread).
void partner_heard(const std::weak_ptr<LinkWatch>& watch);

// Switches on libnice's consent checks for `agent` (a NiceAgent), before
// any stream exists.
void watch_consent(GObject* agent);

// Watches the bus of `pipeline` and the connection state of `webrtc`; the
// watch ends with `watch`. Returns the id of the state handler, which the
// connection disconnects at teardown.
gulong watch_link(GstElement* pipeline, GstElement* webrtc, const std::weak_ptr<LinkWatch>& watch);

}  // namespace remote_desktop_core::network
