#pragma once
// The relay's rules, apart from any transport: what a client's message does,
// who holds and who owns a number, and what may wait in front of a receiver.
#include "message_reader.hpp"
#include "signaling_relay.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace signaling_relay {

// Largest message of a client that registered, and of one that has not yet:
// before "register" only that small message has a use.
inline constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
inline constexpr std::size_t kMaxUnregisteredMessage = 4096;
// Deepest nesting of arrays and objects read; writing a message again
// recurses once per level.
inline constexpr std::size_t kMaxDepth = 32;
// Room kept in each receiver's limit for the relay's own messages, so what
// others send cuts them before it can drop the receiver.
inline constexpr std::size_t kOwnReserve = 64 << 10;
// Longest text of "type", "to" or "from" kept while reading; a longer one
// can be no number and no type the relay acts on.
inline constexpr std::size_t kMaxKeptString = 4096;

using Digest = std::array<unsigned char, 32>;

class Connection;
class Hub;

// What an "error" answers: the refused message's "type" and "to", where it
// had them as text.
struct Refused {
    std::optional<std::string> type;
    std::optional<std::string> to;
};

// Bytes of clients' messages the relay holds, counted against its budget
// and the share of the sender's address for as long as this lives.
class Charge {
public:
    Charge() = default;
    Charge(Hub& hub, std::string address) : hub_(&hub), address_(std::move(address)) {}
    Charge(Charge&& other) noexcept { *this = std::move(other); }
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { release(); }
    // False, and nothing added, when `bytes` more would pass a limit.
    bool add(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

private:
    void release();
    Hub* hub_ = nullptr;
    std::string address_;
    std::size_t bytes_ = 0;
};

struct Outgoing {
    enum class Kind { Text, Binary, Close } kind;
    std::string data;
    // The client whose message this is; none for the relay's own.
    std::weak_ptr<Connection> sender = {};
    // What counts against the sender's share: the bytes it sent, not the
    // "from" the relay filled in.
    std::size_t share = 0;
    Charge charge = {};
};

// One client connection, whatever its transport: its number and the queue of
// what waits to be written to it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(Hub& hub) : hub_(hub) {}
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A message of the relay's own that would pass the unsent limit drops
    // this connection; a client's that would pass it, or pass its sender's
    // share, cuts the sender instead.
    void enqueue(Outgoing item);
    // Shuts the transport without any closing handshake; the queue is given up.
    virtual void drop() = 0;

    std::uint64_t id = 0;
    // Source address, IPv6 by its /64: what per-address limits count.
    std::string address;
    std::optional<std::string> number;
    // Registered with the number's proof.
    bool proven = false;
    // Bytes of this client's messages waiting at other connections.
    std::size_t queued_elsewhere = 0;
    // The message being received, and what the relay holds of it.
    std::unique_ptr<MessageReader> reading;
    bool reading_text = false;
    Charge held;
    // Per-client log lines: the ones left to write in this burst, since when
    // it refills, and how many were left out.
    std::size_t log_allowance = 0;
    std::chrono::steady_clock::time_point log_refill = {};
    std::size_t log_left_out = 0;

protected:
    // Something new waits in `out_`.
    virtual void wake() = 0;
    // Gives every sender its share back and empties the queue.
    void discard_queue();
    // The item taken off the front of `out_` has been written or given up.
    void finished(const Outgoing& item);

    Hub& hub_;
    std::deque<Outgoing> out_;
    // Bytes of the frames queued or being written.
    std::size_t unsent_ = 0;
    bool dropped_ = false;
};

class Hub {
public:
    explicit Hub(Options options);

    void opened(const std::shared_ptr<Connection>& c);
    void closed(Connection& c);
    // One frame of a client, whole or (`last` false) the next piece of it.
    void received(Connection& c, bool text, std::string_view data, bool last = true);
    // Largest frame `c` may send now.
    std::size_t read_limit(const Connection& c) const;

    std::shared_ptr<Connection> find(std::uint64_t id) const;
    // The newest open connection that registered `number`.
    std::shared_ptr<Connection> newest(const std::string& number) const;
    std::vector<std::shared_ptr<Connection>> all() const;
    // The digest a number is bound to, if any.
    std::optional<Digest> binding(const std::string& number) const;
    std::size_t bindings() const { return bindings_; }

    void log(const std::string& line) const {
        if (options_.log) options_.log(line);
    }
    // A line about what one client did: a burst of a few, then one a second,
    // the ones left out counted in the next.
    void log_about(Connection& c, const std::string& line);
    // Bytes of clients' messages held now: in all, and from one address.
    std::size_t held() const { return held_; }
    std::size_t held_from(const std::string& address) const;
    const Options& options() const { return options_; }
    void set_ice_config(std::optional<nlohmann::json> payload) { ice_config_ = std::move(payload); }

private:
    using Clock = std::chrono::steady_clock;
    struct Binding {
        Digest digest;
        // Whose address made it: what that address may still bind.
        std::string address;
    };
    // The open connections that registered one number, by id (newest last),
    // and the binding of that number.
    struct Holders {
        std::map<std::uint64_t, std::weak_ptr<Connection>> open;
        std::optional<Binding> bound;
        // While bound and held by nobody: when its last holder left.
        std::optional<Clock::time_point> released;
    };

    friend class Charge;
    bool hold(const std::string& address, std::size_t bytes);
    void release(const std::string& address, std::size_t bytes);
    // Whether the text of `c`'s message being read may still be forwarded.
    bool deliverable(const Connection& c, const MessageReader::Fields& f) const;
    void message(Connection& c, bool text, MessageReader& reader);
    void count_unproven(Connection& c, bool add);

    void refuse(Connection& c, std::string_view reason, const Refused& refused = {});
    void register_number(Connection& c, const std::string& number, const std::optional<std::string>& proof,
                         const Refused& refused);
    void leave_number(Connection& c);
    // A new binding for `address` fits, after forgetting one long unused if
    // the table is full; otherwise the refusal's reason.
    std::optional<std::string> make_room_for_binding(const std::string& address);
    void forget_binding(std::map<std::string, Holders>::iterator it);

    Options options_;
    std::optional<nlohmann::json> ice_config_;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
    std::map<std::string, Holders> numbers_;
    // Bound numbers nobody holds, the one free longest first.
    std::set<std::pair<Clock::time_point, std::string>> released_;
    std::map<std::string, std::size_t> bindings_by_address_;
    // Connections registered without a proof, by address.
    std::map<std::string, std::size_t> unproven_by_address_;
    std::map<std::string, std::size_t> held_by_address_;
    std::size_t held_ = 0;
    std::size_t bindings_ = 0;
    bool full_logged_ = false;
};

// True for the text form the programs register: "123-456-789".
bool canonical_number(std::string_view number);

// A client's text as one log line may show it: escaped and shortened.
std::string printable(std::string_view text);

}  // namespace signaling_relay
