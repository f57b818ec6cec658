#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace remote_desktop_core::runtime {

using Duration = std::chrono::steady_clock::duration;

// Cancellable pause.
Task<void> sleep_for(Duration d);

// The value of `op`, or nullopt when `limit` passes first (op is then
// cancelled and awaited).
template <class T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> with_timeout(Duration limit, Task<T> op) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(op) || sleep_for(limit));
    if (result.index() == 0) {
        co_return std::optional<T>(std::in_place, std::get<0>(std::move(result)));
    }
    co_return std::nullopt;
}

// False when `limit` passes before `op` ends.
Task<bool> with_timeout(Duration limit, Task<void> op);

// Every time limit and pause, in one place so tests can shorten them.
struct Timeouts {
    Duration websocket_connect = std::chrono::seconds(10);
    // Signaling reconnection pauses are 1, 2, 4, 8, 16, 30, 30 units.
    Duration reconnect_unit = std::chrono::seconds(1);
    // A signaling connection silent this long is dead; a ping goes out at half of it.
    Duration signaling_idle = std::chrono::seconds(20);
    Duration ice_config = std::chrono::seconds(5);
    Duration ice_gathering = std::chrono::seconds(5);
    // Once this side's own addresses are gathered, how long gathering still
    // waits for what STUN and TURN servers add: an answering server takes a
    // round trip or two; one that is unreachable (a LAN without internet
    // access) would hold each set-up up for seconds and adds nothing there.
    Duration ice_server_answer = std::chrono::milliseconds(250);
    Duration data_channel = std::chrono::seconds(10);
    // The host waits this long for the viewer's "answer".
    Duration partner_reply = std::chrono::seconds(60);
    // The viewer waits this long for the host's "offer": longer than the
    // host's longest preparation (the portal's consent, then gathering).
    Duration offer_wait = std::chrono::seconds(100);
    // The viewer waits this long for the verdict.
    Duration authorization = std::chrono::seconds(60);
    // The host waits this long for a correct password.
    Duration password_wait = std::chrono::seconds(60);
    // Stand-by's set-ups up to the password: the answer comes within the
    // partner's gathering limit, the password right after the channel opens.
    Duration standby_answer = std::chrono::seconds(8);
    Duration standby_password = std::chrono::seconds(3);
    // A number whose set-up ended without a password is refused this long,
    // twice as long after each further such set-up, up to the longest.
    Duration requester_pause = std::chrono::seconds(2);
    Duration requester_pause_max = std::chrono::minutes(5);
    // How long after a refusal went out an "error" of the server is taken as
    // its answer (a relay answers a frame it cannot deliver at once).
    Duration refusal_answer_window = std::chrono::seconds(2);
    // Wrong-password pauses are 1, 2, 4, 8, 16 units.
    Duration auth_pause_unit = std::chrono::seconds(1);
    // The first lock-out after too many wrong passwords; each further one
    // lasts twice as long, up to the longest.
    Duration password_lockout = std::chrono::seconds(30);
    Duration password_lockout_max = std::chrono::minutes(15);
    // How long the ICE link may stay failed (not connected again) before the
    // partner counts as gone. ICE reports a silent partner after 5-15 s; the
    // answering side's link comes back when the partner answers again within
    // this time (the offering side's does not), so each side notices a dead
    // link 20-30 s after it died.
    Duration link_loss_grace = std::chrono::seconds(15);
    Duration portal_start = std::chrono::seconds(90);
    Duration pipewire_frame_wait = std::chrono::milliseconds(500);
    // How long the PipeWire capturer's creation waits for the first picture
    // after the format is known (within portal_start).
    Duration pipewire_first_picture = std::chrono::seconds(3);
    Duration pipewire_poll = std::chrono::milliseconds(10);
    // How long a stream waits for its first picture from a capturer that has
    // none yet (a portal's on a still screen) before it ends.
    Duration first_picture_wait = std::chrono::minutes(5);
    // How long the host's capture of a still screen waits for a change
    // before taking it anyway.
    Duration still_capture_wait = std::chrono::milliseconds(100);
    // How long a viewer's request for a newer picture waits for one.
    Duration frame_wait = std::chrono::milliseconds(200);
    // The most a remote input event may wait behind earlier ones before the
    // host sheds it.
    Duration input_lag = std::chrono::seconds(1);
};

// The values in force.
const Timeouts& timeouts();

// Puts `t` in force for its lifetime, then restores the previous values.
// Set before the tasks that read them start.
class ScopedTimeouts {
public:
    explicit ScopedTimeouts(Timeouts t);
    ~ScopedTimeouts();
    ScopedTimeouts(const ScopedTimeouts&) = delete;
    ScopedTimeouts& operator=(const ScopedTimeouts&) = delete;

private:
    Timeouts values_;
    const Timeouts* previous_;
};

}  // namespace remote_desktop_core::runtime
