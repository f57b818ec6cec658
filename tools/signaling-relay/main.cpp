// signaling-relay: a small WebSocket signaling relay for tests and for trying
// the program on one network.
#include "signaling_relay.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>

namespace {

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
    has held for 30 days may be forgotten to make room.
  - 64 connections open from one address, handshakes included; more are
    closed at once.
  - A connection must register within 5 s of being accepted, and may send at
    most 4 KiB in one message before it does; after that 1 MiB. Messages
    nested deeper than 32 levels are refused with an "error".
  - A sender whose messages waiting at other connections pass 1 MiB is cut,
    as is one whose message would put more than 4 MiB - 64 KiB in front of
    its receiver (the rest is kept for the relay's own messages); the system
    buffers at most 256 KiB more for each connection. A connection to which
    nothing more could be written for 20 s is dropped; one that reads slowly
    but steadily stays.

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

bool parse_listen(std::string_view text, signaling_relay::Options& options) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    try {
        std::size_t used = 0;
        port = std::stoul(std::string(text.substr(colon + 1)), &used);
        if (used != text.size() - colon - 1 || port > 65535) return false;
    } catch (const std::exception&) {
        return false;
    }
    options.address = std::string(host);
    options.port = static_cast<std::uint16_t>(port);
    return true;
}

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
            auto payload = nlohmann::json::parse(v, nullptr, false);
            if (payload.is_discarded()) return usage_error("--ice-config is not valid JSON");
            options.ice_config = std::move(payload);
        } else {
            return usage_error("unknown option " + std::string(arg));
        }
    }
    if (options.cert_file.empty() != options.key_file.empty()) return usage_error("--cert and --key go together");
    options.log = [](const std::string& line) { std::cerr << "signaling-relay: " << line << std::endl; };

    // Block the stop signals before the relay's thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        signaling_relay::Relay relay(std::move(options));
        std::cout << "signaling-relay listening on " << relay.url() << std::endl;
        int received = 0;
        sigwait(&stop, &received);
    } catch (const std::exception& e) {
        std::cerr << "signaling-relay: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
