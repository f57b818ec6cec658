// Measures connection set-up and data-channel throughput over loopback inside
// a private network namespace. Not a test: run it by hand (as root).
#include "measure_pair.hpp"
#include "network/webrtc_peer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/loopback.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using namespace remote_desktop_core;
using namespace remote_desktop_core::network;
using Clock = std::chrono::steady_clock;
using runtime::Task;

// Converts a steady_clock duration to fractional milliseconds, e.g. 1,500 microseconds gives 1.5,
// so the printed times keep their decimals.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Connects the same two peers `runs` times in a row and times each run from the call to
// connect_peers until it returns. Both ends are closed before the next run, so runs never overlap.
// `servers` only names the configuration in the printed line.
Task<void> setup_times(const WebRtcPeer& host, const WebRtcPeer& viewer, int runs, const char* servers = "no STUN/TURN") {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto pair = co_await test::connect_peers(host, viewer);
        times.push_back(ms(Clock::now() - start));
        // A failed run returns at once and prints no summary, so a failure never reaches the
        // statistics.
        if (!pair) {
            std::printf("connection %d failed\n", i);
            co_return;
        }
        co_await pair->host.peer_connection->close();
        co_await pair->viewer.peer_connection->close();
    }
    // After sorting, the median is the element at size / 2, which for an even count is the upper
    // middle value: with 20 runs it is times[10]. At least one run is needed, or front() and
    // back() would read an empty vector.
    std::sort(times.begin(), times.end());
    std::printf("set-up (offer to both channels open) with %s server, %d runs: min %.1f ms, median %.1f ms, "
                "max %.1f ms\n",
                servers, runs, times.front(), times[times.size() / 2], times.back());
}

// Counts whole messages (a fragment sequence counts once, at its last fragment).
Task<void> count_messages(runtime::Receiver<ChannelMessage> incoming, std::size_t count,
                          std::shared_ptr<std::atomic<bool>> done) {
    std::size_t whole = 0;
    while (whole < count) {
        auto m = co_await incoming.recv();
        // A closed receiver ends the loop early, and `done` is still set, so the sender stops
        // waiting even though fewer messages were counted.
        if (!m) break;
        const auto b = m->bytes;
        // A message is skipped only when its first byte is 5 and its second byte is 0 or absent.
        // An empty message, or a one that starts with 5 and then a non-zero byte, is counted.
        if (b.empty() || b[0] != 5 || (b.size() > 1 && b[1] != 0)) ++whole;
    }
    done->store(true);
}

// Sends total / message_size copies of one message over a fresh pair and returns 10^6 bytes per
// second, or 0 when connecting or sending fails. With 256 MiB and 64 KiB this is 4096 messages;
// any remainder smaller than one message is not sent.
Task<double> channel_throughput(const WebRtcPeer& host, const WebRtcPeer& viewer, std::size_t message_size,
                                std::size_t total, std::uint64_t backlog = FrameFlow::kSendBacklog) {
    auto pair = co_await test::connect_peers(host, viewer);
    if (!pair) co_return 0;
    auto incoming = pair->viewer.data_channel->take_incoming();
    const std::size_t count = total / message_size;
    // The clock starts before the counting task is spawned, so the result covers delivery to the
    // viewer and not just hand-over to the sender.
    const auto start = Clock::now();
    auto done = std::make_shared<std::atomic<bool>>(false);
    runtime::TaskHandle::spawn(count_messages(std::move(*incoming), count, done));
    std::vector<std::uint8_t> message(message_size, 0x42);
    message[0] = 1;
    for (std::size_t i = 0; i < count; ++i) {
        // Before each send, the host waits until its buffered amount is at most `backlog`, which
        // bounds how far the sender runs ahead of the transport.
        co_await pair->host.data_channel->wait_buffered_at_most(backlog);
        auto sent = pair->host.data_channel->send(message);
        if (!sent) {
            std::printf("send failed: %s\n", sent.error().c_str());
            co_return 0;
        }
    }
    while (!done->load()) co_await runtime::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_await pair->host.peer_connection->close();
    co_await pair->viewer.peer_connection->close();
    co_return static_cast<double>(count * message_size) / seconds / 1e6;
}

// The same bytes through a loopback TCP connection, as a reference.
double tcp_throughput(std::size_t message_size, std::size_t total) {
    const auto listener = test::bound_loopback_socket(SOCK_STREAM);
    ::listen(listener.fd.get(), 1);
    const int client = test::loopback_connect(listener.port);
    const int server = ::accept(listener.fd.get(), nullptr, nullptr);
    const auto start = Clock::now();
    // The reader drains the server end on its own thread so the writer never stalls on a full
    // socket buffer. It stops after `total` bytes, at end of stream or on a read error.
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        std::size_t got = 0;
        while (got < total) {
            const auto r = ::read(server, buffer.data(), buffer.size());
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
    });
    std::vector<char> message(message_size, 0x42);
    // A partial write is resumed from the offset written so far, so each message goes out whole
    // before the next one starts.
    for (std::size_t sent = 0; sent < total; sent += message_size) {
        std::size_t off = 0;
        while (off < message_size) off += static_cast<std::size_t>(::write(client, message.data() + off, message_size - off));
    }
    reader.join();
    // The time is taken after join, so it includes the reader receiving the last byte.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(client);
    ::close(server);
    return static_cast<double>(total) / seconds / 1e6;
}

}  // namespace

int main() {
    // Returns 1 when the isolated network cannot be entered.
    if (!test::enter_measuring_network()) return 1;
    // One IceServer with an empty URL list, so the peers use only their own loopback addresses.
    const std::vector<IceServer> none = {IceServer{{}, std::nullopt, std::nullopt}};
    WebRtcPeer host(none);
    WebRtcPeer viewer(none);
    runtime::block_on(setup_times(host, viewer, 1));  // warm-up: plugin loading, first certificate
    runtime::block_on(setup_times(host, viewer, 20));
    // Servers that do not answer, as on a LAN without internet access.
    const struct {
        const char* name;
        IceServer server;
    } silent[] = {
        {"a silent STUN", IceServer{{"stun:127.0.0.1:9"}, std::nullopt, std::nullopt}},
        {"a silent TURN", IceServer{{"turn:127.0.0.1:9"}, "user", "secret"}},
    };
    // Each silent server gets a fresh pair of peers configured with it, timed over three runs, to
    // show how much an unanswered server delays set-up.
    for (const auto& [name, server] : silent) {
        const WebRtcPeer host_there({server});
        const WebRtcPeer viewer_there({server});
        runtime::block_on(setup_times(host_there, viewer_there, 3, name));
    }
    // 256 MiB, that is 268,435,456 bytes, for every throughput run.
    constexpr std::size_t kTotal = 256u << 20;
    const double tcp = tcp_throughput(65536, kTotal);
    const double channel = runtime::block_on(channel_throughput(host, viewer, 65536, kTotal));
    std::printf("64 KiB messages: data channel %.1f MB/s, loopback TCP %.1f MB/s, ratio %.3f\n", channel, tcp,
                channel / tcp);
    const double frames = runtime::block_on(channel_throughput(host, viewer, 1u << 20, kTotal));
    std::printf("1 MiB messages (17 fragments each): data channel %.1f MB/s, %.2f of the 64 KiB rate\n", frames,
                frames / channel);
    // Same as the 64 KiB run but with a 4 MiB send backlog. Its ratio is taken against the rate
    // measured with the default backlog.
    const double loose = runtime::block_on(channel_throughput(host, viewer, 65536, kTotal, 4u << 20));
    std::printf("64 KiB messages with a 4 MiB backlog instead of 1 MiB: %.1f MB/s, %.2f of the 1 MiB rate\n", loose,
                loose / channel);
    return 0;
}
