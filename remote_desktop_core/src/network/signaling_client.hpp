#pragma once

#include "error/app_error.hpp"
#include "network/signaling_message.hpp"
#include "network/signaling_queue.hpp"
#include "network/websocket.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace remote_desktop_core::network {

namespace signaling {

// The slot of the current connection's send half, shared by the client, the
// supervisor and `open`.
using Sink = runtime::AsyncMutex<std::optional<SendHalf>>;

// What the current connection has written, and who waits for which
// partner's messages: shared by the writers and the reader, which decides
// what a server's "error" answers and whose queue each message joins.
struct Outbox {
    struct Sent {
        std::string type;
        std::string to;
        // A reply with "reason" instead of an SDP.
        bool refusal = false;
        std::chrono::steady_clock::time_point at;
    };

    std::mutex mutex;
    // "register" was the last frame written, and nothing has come since.
    bool register_pending = false;
    // The "register" written is not known to be accepted yet; logged once it is.
    std::optional<std::string> registering;
    bool reconnection = false;
    // A caller sent a "register" of its own since: a refused one may be that.
    bool caller_registered = false;
    // Recent frames to partners, oldest first, for errors that name what they refuse.
    std::deque<Sent> sent;
    // Where each partner's messages go while someone waits for them; the newest wins.
    std::map<std::string, std::vector<std::pair<std::uint64_t, QueueSender>>> mailboxes;
    std::uint64_t next_mailbox = 0;
    // The shared queue, for what a partner sent before its mailbox opened.
    QueueTap shared;
};

// A queue of one partner's messages (and of the server's errors answering
// what was sent to it), apart from everyone else's: a flood of others'
// messages never pushes them out. Gone with its last handle.
class Mailbox {
public:
    Mailbox(std::shared_ptr<Outbox> outbox, std::string partner);
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    const std::string& partner() const { return partner_; }
    // The next message; fails once the client is gone. Cancellable.
    runtime::Task<Result<SignalingMessage>> recv();

private:
    Mailbox(std::shared_ptr<Outbox> outbox, std::string partner, std::pair<QueueSender, QueueReceiver> queue);

    std::weak_ptr<Outbox> outbox_;
    std::string partner_;
    std::uint64_t id_;
    runtime::AsyncMutex<QueueReceiver> queue_;
};

// How a connection's read loop ended.
struct ReadEnd {
    enum class Kind { Lost, ReceiverGone, RegistrationRefused };
    Kind kind = Kind::Lost;
    // The server's "error" that refused the registration.
    std::optional<SignalingMessage> refusal;
};

// Opens a connection to `url`, sends "register" when `session_id` is set (with
// `proof` in its payload when set), and only then publishes the send half in
// `sink`. Returns the read half.
runtime::Task<Result<ReadHalf>> open(std::string url, std::optional<std::string> session_id,
                                     std::shared_ptr<Sink> sink, std::shared_ptr<Outbox> outbox,
                                     std::optional<std::string> proof = std::nullopt);

// The supervisor task: reads the connection, and after each loss or refused
// registration reconnects with growing pauses; without a first connection it
// starts with a pause. Ends only once the queue's receiving end is gone.
runtime::Task<void> supervise(std::string url, std::optional<std::string> session_id, std::optional<ReadHalf> first,
                              QueueSender queue, std::shared_ptr<Sink> sink, std::shared_ptr<Outbox> outbox,
                              runtime::WatchSender<bool> online, std::optional<std::string> proof = std::nullopt);

// Queues every message read until the connection is over: a partner's in its
// mailbox if it has one, the rest in `queue`, where a partner's repeated
// "connect-request" takes the place of its earlier one. An "error" that
// answers a refusal this side sent is logged, summed up per burst, and not
// queued; one that refuses the registration ends the loop.
runtime::Task<ReadEnd> read_loop(ReadHalf read, QueueSender queue, std::shared_ptr<Outbox> outbox);

}  // namespace signaling

// The shared handle of the signaling connection. Operations are coroutines on
// the run time; call them through a live handle. Releasing the last handle
// aborts the supervisor and drops the connection without a close frame.
class SignalingClient {
    struct Private {};

public:
    static std::shared_ptr<SignalingClient> create(std::string url);
    SignalingClient(Private, std::string url);
    ~SignalingClient();
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // Before connect.
    void set_session_id(std::string session_id);
    // Before connect: what proves the number to a relay that binds numbers.
    void set_registration_proof(std::string proof);
    // Once per client. With `keep_trying`, a first connection that fails is
    // retried in the background like a lost one; its failure is still returned.
    runtime::Task<Result<void>> connect(bool keep_trying = false);

    // The payload of the first "ice-config" within `limit`, or none.
    runtime::Task<std::optional<nlohmann::json>> wait_for_ice_config(runtime::Duration limit);
    // A receiver of the online flag; reads the current value at once.
    runtime::WatchReceiver<bool> online() const;

    runtime::Task<Result<void>> send_to(std::string to, std::string type, nlohmann::json payload);
    runtime::Task<Result<void>> send(SignalingMessage message);
    runtime::Task<Result<SignalingMessage>> recv();
    runtime::Task<Result<SignalingMessage>> wait_for_any(std::string type);
    runtime::Task<Result<SignalingMessage>> wait_for_message(std::string type, std::string from);
    // From now until it is released, `partner`'s messages and the server's
    // errors about what was sent to it go to the returned mailbox, not to recv.
    std::shared_ptr<signaling::Mailbox> mailbox(std::string partner);
    // A partner's "connect-request" that a set-up read but does not serve,
    // back to where requests wait (in the place of an older one of its sender).
    void put_back(SignalingMessage request);
    // The own number, when set.
    const std::optional<std::string>& session_id() const { return session_id_; }

private:
    friend struct SignalingClientTestAccess;

    std::string url_;
    std::optional<std::string> session_id_;
    std::optional<std::string> proof_;
    std::shared_ptr<signaling::Sink> sink_;
    std::shared_ptr<signaling::Outbox> outbox_;
    runtime::AsyncMutex<std::optional<signaling::QueueReceiver>> incoming_;
    runtime::WatchSender<bool> online_;
    runtime::TaskHandle supervisor_;
};

}  // namespace remote_desktop_core::network
