#pragma once

#include "capture/capturer.hpp"
#include "connection/remote_session.hpp"
#include "decode/decoder.hpp"
#include "encode/encoder.hpp"
#include "error/app_error.hpp"
#include "input/events.hpp"
#include "input/injector.hpp"
#include "network/signaling_client.hpp"
#include "network/webrtc_peer.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"
#include "stream/latest_frame.hpp"
#include "stream/video_frame.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace remote_desktop_core::connection {

// A viewer's "connect-request": its number and, from a viewer that tags its
// attempts, the attempt's tag.
struct ConnectRequest {
    std::string from;
    std::optional<std::string> attempt;
};

// A viewer's link once its password is accepted, ready to be streamed to.
struct HostedLink {
    network::WebRtcSession transport;
    std::shared_ptr<network::ReceiverControl> receiver;
};

// What a host's set-up up to the password needs, apart from the manager, so
// that set-ups can run without its lock, several at once.
struct HostSetUp {
    std::shared_ptr<network::SignalingClient> signaling;
    network::WebRtcPeer peer;
    std::shared_ptr<network::SharedThrottle> password_throttle;
    std::unique_ptr<input::InputInjector> injector;
    std::string password_hash;
    // How long the viewer's answer may take, and its password once the channel is open.
    runtime::Duration answer_limit;
    runtime::Duration password_limit;
};

// How a host's set-up ended: the link, or the failure and whether the
// viewer's password came at all.
struct SetUpEnd {
    Result<HostedLink> link;
    bool password_given = false;
    // The set-up's injector, when it ended before it was put to use.
    std::unique_ptr<input::InputInjector> unused_injector;
};

// The one object through which the shell drives connections. Every
// operation except wait_for_connect_request is called with the shell's manager lock
// held, for a whole connection step.
class ConnectionManager {
public:
    explicit ConnectionManager(std::string signaling_url);

    ConnectionManager(ConnectionManager&&) = default;
    ConnectionManager& operator=(ConnectionManager&&) = default;

    // Call right after taking the manager lock: a wake-up of `cancel` from
    // then on ends every later cancellable wait of this step at once.
    void begin_step();

    void set_capturer(std::unique_ptr<capture::Capturer> c);
    void set_encoder(std::unique_ptr<encode::Encoder> e);
    void set_injector(std::unique_ptr<input::InputInjector> i);
    // Clamped to 10..60.
    void set_fps(std::uint32_t value);

    // With `keep_trying` (stand-by) a server that cannot be reached is not a
    // failure: the client keeps trying with its reconnection pauses. A client
    // of the same number is kept, whether it is connected or not.
    runtime::Task<Result<void>> connect_signaling(std::string own_id, bool keep_trying = false);
    // Viewer side (viewer_connection.cpp).
    runtime::Task<Result<void>> connect_to_peer(std::string peer_id, std::string password);
    // Host side (host_connection.cpp); `attempt` is the tag of the request served.
    runtime::Task<Result<void>> start_streaming(std::string peer_id, std::string password_hash,
                                                std::optional<std::string> attempt = std::nullopt);
    // Offer, answer and password with one viewer; needs no manager. Ends at
    // once when `since` is woken.
    static runtime::Task<SetUpEnd> offer_screen(HostSetUp setup, std::string peer_id,
                                                std::optional<std::string> attempt,
                                                runtime::Notifier::Registration since);
    // Streams the capturer's pictures over an accepted link, replacing the
    // live session; without a capturer and encoder the link is closed.
    runtime::Task<Result<void>> stream_to(std::string peer_id, HostedLink link);
    runtime::Task<void> disconnect();
    // Viewer: starts the live session's decode task, kept with the session,
    // and gives its picture slot; none without a viewer session or once started.
    runtime::Task<std::optional<stream::LatestFrame>> start_view(std::unique_ptr<decode::VideoDecoder> decoder);
    runtime::Task<Result<void>> send_input(input::InputEvent event);
    runtime::Task<std::optional<runtime::Receiver<stream::VideoFrame>>> take_video_receiver();
    SharedSession session() const { return live->current(); }

    // The next "connect-request" whose "from" is an identity number in text
    // form, with its attempt tag; runs without the manager lock. A server
    // "error" read meanwhile is logged and skipped: what answers a set-up
    // goes to that set-up's mailbox.
    static runtime::Task<Result<ConnectRequest>> wait_for_connect_request(
        std::shared_ptr<network::SignalingClient> client);

    std::string signaling_url;
    // The identity's secret; with it each "register" proves the number.
    std::optional<std::string> signaling_secret;
    std::shared_ptr<network::SignalingClient> signaling;
    network::WebRtcPeer peer;
    std::unique_ptr<capture::Capturer> capturer;
    std::unique_ptr<encode::Encoder> encoder;
    std::unique_ptr<input::InputInjector> injector;
    // The live session's one owner; the shell keeps a second handle.
    std::shared_ptr<LiveSession> live = std::make_shared<LiveSession>();
    std::shared_ptr<runtime::Notifier> cancel;
    std::uint32_t fps = 30;
    // Wrong passwords of every hosted connection, so reconnecting buys no fresh guesses.
    std::shared_ptr<network::SharedThrottle> password_throttle = network::make_throttle();

private:
    // The registration of the step in progress.
    runtime::Notifier::Registration step_;
};

}  // namespace remote_desktop_core::connection
