// Measures the relay program against one hostile machine: its memory while
// 64 connections from each of 16 addresses hold unfinished 1 MiB messages,
// and an honest pair's round trip while 63 connections of one address send
// 1 MiB messages of arrays 32 deep. Not run by the tests.
// Usage: relay_measure [RELAY_PROGRAM [ROUND_TRIPS]]; run it pinned (taskset) to cores
// other than the relay's (RELAY_CPU, default 3).
#include "raw_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using signaling_relay::test::RawClient;
using Clock = std::chrono::steady_clock;

class Program {
public:
    Program(const char* path, std::uint16_t port) {
        const std::string listen = fmt::format("127.0.0.1:{}", port);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A core of its own, apart from the clients' threads (RELAY_CPU, default 3).
            cpu_set_t cpus;
            CPU_ZERO(&cpus);
            CPU_SET(std::getenv("RELAY_CPU") ? std::atoi(std::getenv("RELAY_CPU")) : 3, &cpus);
            ::sched_setaffinity(0, sizeof cpus, &cpus);
            const rlimit files{8192, 8192};
            ::setrlimit(RLIMIT_NOFILE, &files);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execl(path, "signaling-relay", "--listen", listen.c_str(), nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(500ms);
    }
    ~Program() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    long rss_kib() const { return signaling_relay::test::rss_kib_of(pid_); }

private:
    pid_t pid_ = -1;
};

std::string registration(const std::string& number, const std::string& proof) {
    return R"({"type":"register","from":")" + number + R"(","payload":{"proof":")" + proof + R"("}})";
}

void memory(const char* path) {
    Program relay(path, 18931);
    RawClient target(18931, {.source = "127.0.0.2"});
    target.register_number("111-111-111");
    (void)target.read_message();
    const long before = relay.rss_kib();
    const std::string start = R"({"type":"offer","to":"111-111-111","payload":")";
    const std::string message = start + std::string((1 << 20) - start.size() - 64, 'x');
    std::vector<std::unique_ptr<RawClient>> hostile;
    for (int i = 0; i < 16 * 64; ++i) {
        try {
            auto c = std::make_unique<RawClient>(
                18931, RawClient::Setup{.source = fmt::format("127.0.3.{}", 1 + i % 16), .limit = 2s});
            c->register_number(fmt::format("600-{:03}-{:03}", i % 16, i / 16));
            (void)c->send_frame(0x01, message);
            hostile.push_back(std::move(c));
        } catch (const std::exception&) {
        }
    }
    std::this_thread::sleep_for(1s);
    const long held = relay.rss_kib();
    std::this_thread::sleep_for(12s);
    const long later = relay.rss_kib();
    fmt::print("memory: RSS {} KiB idle, {} KiB with 1,024 connections (16 addresses) holding unfinished 1 MiB "
               "messages, {} KiB 13 s later\n",
               before, held, later);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Round trips of an honest pair, in ms.
std::vector<double> round_trips(std::uint16_t port, int count) {
    RawClient a(port, {.source = "127.0.0.4", .limit = 30s});
    RawClient b(port, {.source = "127.0.0.5", .limit = 30s});
    a.send_text(registration("111-111-111", "a"));
    b.send_text(registration("222-222-222", "b"));
    (void)a.read_message();
    (void)b.read_message();
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        a.send_text(R"({"type":"offer","from":null,"to":"222-222-222","payload":{"sdp":"v=0"}})");
        if (!b.read_message()) break;
        b.send_text(R"({"type":"answer","from":null,"to":"111-111-111","payload":{"sdp":"v=0"}})");
        if (!a.read_message()) break;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(5ms);
    }
    return ms;
}

void round_trip(const char* path, int trips) {
    Program relay(path, 18932);
    auto alone = round_trips(18932, trips);
    // Arrays 32 deep (the message object is the first level), to a number nobody holds.
    std::string deep = R"({"type":"offer","from":null,"to":"999-999-999","payload":)" + std::string(31, '[');
    const std::string close = std::string(31, ']') + "}";
    while (deep.size() + close.size() + 2 < (1 << 20) - 64) deep += "0,";
    deep += "0" + close;
    std::atomic<bool> running = true;
    std::vector<std::thread> hostile;
    for (int i = 0; i < 63; ++i) {
        hostile.emplace_back([&, i] {
            try {
                RawClient c(18932, {.source = "127.0.0.9", .limit = 10s});
                c.send_text(registration("900-000-000", "hostile"));
                (void)c.read_message();
                while (running && c.send_text(deep)) (void)c.read_message();
            } catch (const std::exception&) {
            }
            (void)i;
        });
    }
    std::this_thread::sleep_for(2s);
    auto loaded = round_trips(18932, trips);
    running = false;
    for (auto& t : hostile) t.join();
    fmt::print("round trip alone: p50 {:.2f} ms, p99 {:.2f} ms ({} trips)\n", percentile(alone, 0.5),
               percentile(alone, 0.99), alone.size());
    fmt::print("round trip with 63 connections sending 1 MiB frames 32 deep: p50 {:.2f} ms, p99 {:.2f} ms ({} trips)\n",
               percentile(loaded, 0.5), percentile(loaded, 0.99), loaded.size());
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : SIGNALING_RELAY_PROGRAM;
    std::signal(SIGPIPE, SIG_IGN);
    round_trip(path, argc > 2 ? std::atoi(argv[2]) : 200);
    memory(path);
}
