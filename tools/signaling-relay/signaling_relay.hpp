#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace signaling_relay {

struct Options {
    std::string address = "127.0.0.1";
    // 0 picks a free port.
    std::uint16_t port = 0;
    // Both set: wss with this PEM certificate chain and private key; both empty: ws.
    std::string cert_file;
    std::string key_file;
    // Payload of the "ice-config" sent after each accepted "register"; none: no
    // "ice-config". The default, an empty list, tells clients at once to keep
    // their own ICE servers, so none of them waits for one.
    std::optional<nlohmann::json> ice_config = nlohmann::json{{"iceServers", nlohmann::json::array()}};
    // One line per notable event (connections, registrations); none: silent.
    // Text from clients in it is escaped and shortened. Called on the
    // relay's thread: what it waits for, routing waits for.
    std::function<void(const std::string&)> log;
    // A connection whose frames waiting to be sent pass this many bytes is
    // dropped: a client that stops reading cannot make the relay hold more.
    std::size_t max_unsent_bytes = std::size_t{4} << 20;
    // A sender whose messages waiting at other connections pass this many
    // bytes is cut, so one client cannot fill another's queue.
    std::size_t max_queued_per_sender = std::size_t{1} << 20;
    // What the system may buffer for one connection beyond the relay's own
    // count (SO_SNDBUF); 0 leaves the system's, which grows to 4 MiB. Small,
    // so the limits above see what waits for a slow reader.
    std::size_t send_buffer = 256 << 10;
    // A connection to which nothing more could be written for this long is
    // dropped; a reader that is slow but goes on reading stays.
    std::chrono::milliseconds max_write_stall = std::chrono::seconds(20);
    // Numbers bound to a proof at most. When full, only a binding whose
    // number nobody has held for `keep_unused_binding` may be forgotten to
    // make room; otherwise a new binding is refused.
    std::size_t max_bindings = 65536;
    std::chrono::milliseconds keep_unused_binding = std::chrono::hours(24 * 30);
    // Bindings made from one source address (IPv6: one /64) at most.
    std::size_t max_bindings_per_address = 16;
    // Connections registered without a proof from one address at most: each
    // may send large messages.
    std::size_t max_unproven_per_address = 16;
    // Bytes of clients' messages the relay holds, unfinished or waiting to
    // be written, in all and from one address at most; the connection whose
    // message would pass either is cut. One address gets a sixteenth.
    std::size_t max_held_bytes = std::size_t{64} << 20;
    std::size_t max_held_per_address = std::size_t{4} << 20;
    // A connection whose message has not ended this long after it began is closed.
    std::chrono::milliseconds max_message_time = std::chrono::seconds(10);
    // Connections open from one source address at most, handshakes
    // included: well below the usual 1,024 open files, so that one machine
    // cannot keep the others out.
    std::size_t max_connections_per_address = 64;
    // A connection that has not registered this long after it was accepted is closed.
    std::chrono::milliseconds register_within = std::chrono::seconds(5);
    // Longest pause between failed accepts (open files exhausted); the pause
    // starts at 5 ms and doubles.
    std::chrono::milliseconds max_accept_pause = std::chrono::seconds(1);
    // Test hook: keep every frame received in `Observed::frames`.
    bool record_frames = false;
};

// One WebSocket frame received from a client.
struct Frame {
    std::uint64_t connection;  // connections are numbered from 1 in order of acceptance
    bool text;
    std::string data;
};

// What the relay has seen so far; read under the relay's lock.
struct Observed {
    std::vector<Frame> frames;       // every frame received, in order (with `record_frames`)
    std::set<std::uint64_t> open;    // connections open now
    std::uint64_t accepted = 0;      // WebSocket handshakes completed so far
};

// A WebSocket signaling relay: each connection registers a number with
// "register"; every other message is passed to the newest open connection
// that registered its "to", with "from" set to the sender's registered number.
// A "register" whose payload carries a "proof" binds the number to that proof
// for the relay's life (in memory only); later registrations of a bound number
// need the same proof.
// A connection that has not registered, and any "error" or "ice-config" from
// a client (those are the relay's own), is refused with an "error".
// It runs on a thread of its own; the methods may be called from any other
// thread (never from a callback of the relay itself).
class Relay {
public:
    // Listens at once; throws std::runtime_error when it cannot.
    explicit Relay(Options options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const;
    bool secure() const;
    // "ws://127.0.0.1:PORT" or "wss://...", with the listen address as host.
    std::string url() const;

    Observed observed() const;
    // Waits until `ready` holds for what has been seen, at most `limit`.
    bool wait_until(const std::function<bool(const Observed&)>& ready, std::chrono::milliseconds limit) const;
    // The newest open connection that registered `number`.
    std::optional<std::uint64_t> registered(const std::string& number) const;

    // Test hooks. Each returns false when the connection is not open.
    bool send_text(std::uint64_t connection, std::string text);
    bool send_binary(std::uint64_t connection, std::string data);
    // With a close frame: a WebSocket close; without: the TCP socket is shut at once.
    bool close(std::uint64_t connection, bool close_frame);
    void close_all(bool close_frame);
    // Stops accepting (open connections stay), and listens again on the same port.
    void stop_listening();
    void start_listening();
    void set_ice_config(std::optional<nlohmann::json> payload);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace signaling_relay
