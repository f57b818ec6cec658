// Measures the host's peak memory while a peer that has not given the password
// floods the data channel with 10,000 hostile messages (oversize garbage,
// fragments, one-byte garbage, input events) during a wrong-password pause,
// when the host handles nothing and everything waits in its queue. Not a
// test: run it by hand (as root, for the private network namespace).
#include "connection/auth.hpp"
#include "log/log.hpp"
#include "measure_pair.hpp"
#include "network/auth_gate.hpp"
#include "network/webrtc_peer.hpp"
#include "network/wire_format.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace remote_desktop_core;
using namespace remote_desktop_core::network;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runtime::Task;
using Bytes = std::vector<std::uint8_t>;

constexpr int kMessages = 10000;

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Starts the peak over from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Bytes hostile(int i) {
    switch (i % 4) {
        case 0: return Bytes(65536, 9);  // garbage of the largest size webrtcbin sends whole
        case 1: {
            Bytes fragment(65536, 'x');  // a fragment that never ends
            fragment[0] = 5;
            fragment[1] = 0;
            return fragment;
        }
        case 2: return Bytes{9};
        default: return encode_input(input::InputEvent{input::InputEvent::MouseMove{i, i}});
    }
}

Task<void> flood(const WebRtcPeer& host_peer, const WebRtcPeer& viewer_peer, const std::string& hash) {
    auto pair = co_await test::connect_peers(host_peer, viewer_peer);
    if (!pair) {
        std::printf("connection failed\n");
        co_return;
    }
    auto host_side = pair->host.start_receiving(nullptr, AuthGate::create(hash));
    if (!host_side) {
        std::printf("start_receiving failed\n");
        co_return;
    }
    auto replies = pair->viewer.data_channel->take_incoming();
    co_await runtime::sleep_for(200ms);
    // What one password verification costs by itself (its Argon2 memory).
    reset_peak();
    const long idle = status_kib("VmRSS");
    connection::auth::verify_password("wrong password", hash);
    std::printf("one verification alone: peak growth %.1f MiB\n",
                static_cast<double>(status_kib("VmHWM") - idle) / 1024.0);
    co_await runtime::sleep_for(200ms);
    const long before = status_kib("VmRSS");
    reset_peak();

    const auto start = Clock::now();
    auto wrong = pair->viewer.data_channel->send(encode_auth("wrong password"));
    if (!wrong) std::printf("password send failed: %s\n", wrong.error().c_str());
    int sent = 0;
    int refused = 0;
    for (int i = 0; i < kMessages; ++i) {
        // Paced, so the sender's own buffer stays small and the peak is the host's.
        co_await pair->viewer.data_channel->wait_buffered_at_most(256u << 10);
        auto r = pair->viewer.data_channel->send(hostile(i));
        if (r) {
            ++sent;
        } else {
            ++refused;
        }
    }
    const double send_s = std::chrono::duration<double>(Clock::now() - start).count();
    // The pause ends, the host works through what it kept.
    co_await runtime::sleep_for(runtime::timeouts().auth_pause_unit + 3s);
    const long peak = status_kib("VmHWM");
    std::printf("%d hostile messages in %.1f s (%d accepted by the sender's stack, %d refused: channel closed)\n",
                kMessages, send_s, sent, refused);
    std::printf("resident before %ld KiB, peak during the flood %ld KiB: growth %.1f MiB\n", before, peak,
                static_cast<double>(peak - before) / 1024.0);
    std::printf("host channel open afterwards: %s\n", pair->host.data_channel->is_open() ? "yes" : "no");
    co_await pair->host.peer_connection->close();
    co_await pair->viewer.peer_connection->close();
}

}  // namespace

int main() {
    if (!test::enter_measuring_network()) return 1;
    // The log lines go to standard output too, so they can be counted.
    log::install_output();
    auto hash = connection::auth::hash_password("the right password");
    if (!hash) return 1;
    runtime::Timeouts t;
    // The first wrong password holds the host's handler this long.
    t.auth_pause_unit = 8s;
    runtime::ScopedTimeouts limits(t);
    const std::vector<IceServer> none = {IceServer{{}, std::nullopt, std::nullopt}};
    WebRtcPeer host(none);
    WebRtcPeer viewer(none);
    runtime::block_on(flood(host, viewer, *hash));
    return 0;
}
