// signaling-relay: a small WebSocket signaling relay for tests and for trying
// the program on one network.
#include "signaling_relay.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <pthread.h>

namespace {

// Printed to standard output by --help, after which main returns 0; the raw string keeps its line
// breaks exactly as written.
constexpr std::string_view kUsage = R"(Usage: signaling-relay [options]

A WebSocket signaling relay. Each connection registers its number with a
"register" message; every other message goes to the newest open connection
that registered the number in its "to", with "from" set to the sender's
registered number. A message to a number that is not registered is answered
with an "error" whose reason is "peer offline". A connection must register
before it sends anything else, and "error" and "ice-config" come from the
relay only: such messages are refused with an "error" and go nowhere. An
"error" tells what it answers: its payload carries, beside "reason",
"refused": {"type": T, "to": N} with the refused message's "type" and "to",
each where it was text (none when neither was).

A number is written as the programs write it, 123-456-789; a "register" of
anything else is refused. A connection registers one number: a "register" of
another number on it is refused.

A "register" with a proof binds its number to that proof until the relay
stops (bindings are kept in memory only); a later "register" of that number
with another proof, or none, is refused with an "error". A number registered
without a proof stays free for anyone until its owner binds it: then whoever
held it without the proof is dropped.

Limits, so that one client or one machine cannot take others' numbers or
keep them out:
  - 65,536 bound numbers in all, at most 16 bound from one address (an IPv6
    address counts by its /64). When the table is full a new binding is
    refused (and the log says so once); only a binding whose number nobody
    has held for 30 days may be forgotten to make room. So 4,096 addresses
    (one IPv6 /52) can fill the table, and behind one shared IPv4 address
    only 16 programs can bind their numbers.
  - At most 16 connections of one address registered without a proof.
  - 64 connections open from one address, handshakes included; more are
    closed at once.
  - A connection must register within 5 s of being accepted, and may send at
    most 4 KiB in one message before it does; after that 1 MiB, forwarded as
    it was sent but for "from". A message must end within 10 s of its
    start. Messages nested deeper than 32 levels, and any that is not one
    JSON object with a text "type" (nothing after it, no key twice, no
    byte-order mark), are refused with an "error".
  - The relay holds at most 64 MiB of clients' messages, unfinished or
    waiting to be written, and at most 4 MiB of them from one address; a
    connection whose message would pass that is cut. Large messages are read
    a slice at a time, in turn with every other connection's.
  - A sender whose messages waiting at other connections pass 1 MiB is cut,
    as is one whose message would put more than 4 MiB - 64 KiB in front of
    its receiver (the rest is kept for the relay's own messages); the system
    buffers at most 256 KiB more for each connection. A connection to which
    nothing more could be written, and whose system buffer did not move,
    for 20 s is dropped; one that reads slowly but steadily stays.
  - Log lines about one connection come in a burst of 16, then one a second;
    the ones left out are counted.

Options:
  --listen ADDRESS:PORT  where to listen (default 127.0.0.1:8080; [::]:8080 for IPv6)
  --cert FILE            PEM certificate chain: serve wss instead of ws (needs --key)
  --key FILE             PEM private key of that certificate
  --ice-config JSON      payload of the "ice-config" message sent after each
                         accepted "register", for example
                         '{"iceServers":[{"urls":["stun:192.0.2.1:3478"]}]}'
                         (default '{"iceServers":[{"urls":[]}]}': no STUN or
                         TURN server, so peers gather only their own addresses
                         and go on at once; right on one machine or one LAN)
  --help                 print this text and exit

Point the program at it with SIGNALING_URL, for example
SIGNALING_URL=ws://192.0.2.1:8080/morvik/ws (any path is accepted).
)";

// Options are written only on success, so a rejected value leaves them as they were. For example,
// "[::]:8080" gives address "::" and port 8080, and ":8080" gives an empty address.
bool parse_listen(std::string_view text, signaling_relay::Options& options) {
    // The last colon separates the port, so the colons inside an IPv6 host stay in the host.
    auto colon = text.rfind(':');
    // With no colon, or nothing after it ("host:"), there is no port to read.
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        // std::stoul throws when there are no digits or the value overflows; the catch below turns
        // that into false.
        port = std::stoul(std::string(text.substr(colon + 1)), &used);
        // "used" must cover every byte after the colon, so "8080x" fails. Values above 65535 fail
        // too, including the wrapped result of a leading minus sign.
        if (used != text.size() - colon - 1 || port > 65535) return false;
    } catch (const std::exception&) {
        return false;
    }
    options.address = std::string(host);
    options.port = static_cast<std::uint16_t>(port);
    return true;
}

// Log lines are written by a thread of their own: a slow standard error (a
// paused terminal, a full pipe) never holds up routing. When lines come faster than the sink
// takes them, the newest are left out and counted.
class LogWriter {
public:
    // The thread starts only when a sink is given. Without one, sink() hands the hub an empty
    // function and the destructor returns at once.
    explicit LogWriter(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {
        if (sink_) thread_ = std::thread([this] { run(); });
    }
    // Writes what waits, for at most a second: a sink that takes nothing
    // does not keep the program from ending. Stuck in a write, the thread
    // holds the stream's lock that a normal exit would wait for: then the
    // program ends at once.
    ~LogWriter() {
        if (!thread_.joinable()) return;
        std::unique_lock lock(mutex_);
        stopping_ = true;
        ready_.notify_one();
        const bool ended = ready_.wait_for(lock, std::chrono::seconds(1), [this] { return ended_; });
        lock.unlock();
        // std::_Exit runs no destructors, so the still-joinable thread_ is never destroyed.
        // Destroying a joinable std::thread would call std::terminate.
        if (!ended) std::_Exit(0);
        thread_.join();
    }
    // A sink for the hub: none when there is nothing to write to.
    std::function<void(const std::string&)> sink() {
        // The returned function captures this, so the hub must stop calling it before this writer
        // is destroyed; main builds the relay after the writer, so the relay is destroyed first.
        if (!sink_) return {};
        return [this](const std::string& line) { push(line); };
    }

private:
    static constexpr std::size_t kMaxWaiting = 4096;

    // At most kMaxWaiting (4096) lines wait; any beyond that are only counted. The notify happens
    // after the lock is released, so the woken thread does not block on it straight away.
    void push(const std::string& line) {
        {
            std::lock_guard lock(mutex_);
            if (waiting_.size() >= kMaxWaiting) {
                ++left_out_;
                return;
            }
            waiting_.push_back(line);
        }
        ready_.notify_one();
    }
    // The lock is held only to take the batch, never while writing, so push() never waits on a
    // slow sink.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            // The predicate lets this point be reached with an empty queue only when stopping_ is
            // set. Lines pushed before the stop are therefore written first.
            if (waiting_.empty()) {
                ended_ = true;
                ready_.notify_all();
                return;
            }
            // For example, 10 waiting lines and a left_out_ of 3 give 10 writes and then one "3
            // log lines left out" line.
            auto lines = std::exchange(waiting_, {});
            const auto left_out = std::exchange(left_out_, 0);
            lock.unlock();
            for (const auto& line : lines) sink_(line);
            if (left_out) {
                sink_(std::to_string(left_out) + " log lines left out: they came faster than they could be written");
            }
            lock.lock();
        }
    }

    std::function<void(const std::string&)> sink_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> waiting_;
    std::size_t left_out_ = 0;
    bool stopping_ = false;
    bool ended_ = false;
    std::thread thread_;
};

// Status 2 marks a usage mistake, apart from the 1 main returns when the relay fails.
int usage_error(const std::string& message) {
    std::cerr << "signaling-relay: " << message << "\nTry 'signaling-relay --help'.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    signaling_relay::Options options;
    options.port = 8080;
    // Clients that keep their own list would wait on the public STUN
    // servers, which one machine or one LAN does not need.
    options.ice_config = nlohmann::json{{"iceServers", {{{"urls", nlohmann::json::array()}}}}};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--listen") {
            const char* v = value();
            if (!v || !parse_listen(v, options)) return usage_error("--listen needs ADDRESS:PORT");
        } else if (arg == "--cert") {
            const char* v = value();
            if (!v) return usage_error("--cert needs a file");
            options.cert_file = v;
        } else if (arg == "--key") {
            const char* v = value();
            if (!v) return usage_error("--key needs a file");
            options.key_file = v;
        } else if (arg == "--ice-config") {
            const char* v = value();
            if (!v) return usage_error("--ice-config needs a JSON value");
            // With no callback and exceptions off, invalid text gives a discarded value instead of
            // throwing. Any JSON value is accepted, not only an object.
            auto payload = nlohmann::json::parse(v, nullptr, false);
            if (payload.is_discarded()) return usage_error("--ice-config is not valid JSON");
            options.ice_config = std::move(payload);
        } else {
            return usage_error("unknown option " + std::string(arg));
        }
    }
    // A certificate needs its key and a key needs its certificate; this is refused before any
    // signal is blocked or thread started.
    if (options.cert_file.empty() != options.key_file.empty()) return usage_error("--cert and --key go together");
    // Block the stop signals before the relay's and the log's threads start, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // A signal mask is inherited by threads created afterwards. Blocking here, before LogWriter's
    // thread and the relay's threads exist, keeps SIGINT and SIGTERM pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // std::endl flushes each line, so the line reaches standard error as it is written.
    LogWriter log([](const std::string& line) { std::cerr << "signaling-relay: " << line << std::endl; });
    // Set before options is moved into the relay, so the relay logs through the writer's queue.
    options.log = log.sink();
    try {
        signaling_relay::Relay relay(std::move(options));
        // The URL goes to standard output, while log lines go to standard error.
        std::cout << "signaling-relay listening on " << relay.url() << std::endl;
        int received = 0;
        // Returns on SIGINT or SIGTERM. Leaving the try block then destroys the relay, and after
        // main returns the log writer drains.
        sigwait(&stop, &received);
    } catch (const std::exception& e) {
        std::cerr << "signaling-relay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
