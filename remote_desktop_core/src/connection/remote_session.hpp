#pragma once

#include "network/receiver.hpp"
#include "network/webrtc_session.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notifier.hpp"
#include "runtime/task.hpp"
#include "stream/latest_frame.hpp"
#include "stream/video_frame.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace remote_desktop_core::connection {

// The live session and every part of it: a host's two streaming tasks, or a
// viewer's video queue and, once started, its decode task and picture slot;
// on both sides the channel's message handler (on the host with the input
// queue). Ending it (tear_down) stops all of them.
struct RemoteSession {
    network::WebRtcSession transport;
    std::optional<runtime::TaskHandle> sender_task;
    std::optional<runtime::TaskHandle> pipeline_task;
    std::optional<runtime::Receiver<stream::VideoFrame>> video_rx;
    std::shared_ptr<network::ReceiverControl> receiver;
    std::optional<runtime::TaskHandle> view_task;
    std::optional<stream::LatestFrame> latest;
};

using SharedSession = std::shared_ptr<runtime::AsyncMutex<RemoteSession>>;

// Stops every part of the session at once: no input of it reaches the
// display once this returns (keys still down are released); then the
// channel and the peer connection are closed, waiting at most `close_limit`.
runtime::Task<void> tear_down(SharedSession session,
                              std::chrono::milliseconds close_limit = std::chrono::milliseconds(1500));

// The one place the live session is kept, shared by the manager and the
// shell: the shell reads it without the manager lock (which a connection
// step may hold for a minute), and can end it from there.
class LiveSession {
public:
    // The live session, none while there is none. Each session is its own
    // object: a reader that kept one can tell that it was replaced.
    SharedSession current() const;

    // Ends the live session now, whatever holds the manager lock, with the
    // channel's close bounded by `close_limit`; nothing without one.
    runtime::Task<void> end_now(std::chrono::milliseconds close_limit = std::chrono::milliseconds(1000));

    // Ends `session` if it is still the live one: a session whose partner
    // left or whose stream ended ends by itself, not when the next replaces it.
    runtime::Task<void> end_if_live(std::weak_ptr<SharedSession::element_type> session);

    // The manager's: ends the live session, if any, then stores `next`.
    runtime::Task<void> replace(SharedSession next);
    // Stores `next` as it is and gives back the one before.
    SharedSession exchange(SharedSession next);

    // Returns once no session is being ended, nor a hosted one whose channel
    // closed is left to end, so that what comes next is told after the end
    // of the one before; bounded by the close limits.
    runtime::Task<void> settled();

private:
    static constexpr std::chrono::milliseconds kCloseLimit{1500};

    // Stores `next` and ends the one it replaces, if any; with `only`, just
    // when that one is the live session (checked and replaced at once).
    runtime::Task<void> end_in_place_of(SharedSession next, std::chrono::milliseconds close_limit,
                                        std::optional<std::weak_ptr<SharedSession::element_type>> only = std::nullopt);

    mutable std::mutex mutex_;
    SharedSession current_;
    int ending_ = 0;
    runtime::Notifier ended_;
};

}  // namespace remote_desktop_core::connection
