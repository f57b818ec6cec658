// Measures set-up through the relay program started the way scripts/run
// starts it (only --listen) and the program's own time limits: from the
// viewer's step to its first picture, host in stand-by, fakes behind capture
// and encoding. Not a test: run it by hand as root (it enters a private
// network namespace). With --no-ice-config it measures instead the relay as
// it was before it answered registrations with an "ice-config": the same
// relay in-process, sending none.
#include "e2e_support.hpp"

#include "measure_pair.hpp"
#include "support/loopback.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>

namespace {

namespace core = remote_desktop_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool answers(std::uint16_t port) {
    const int fd = core::test::loopback_connect(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool without_ice_config = argc > 1 && std::string_view(argv[1]) == "--no-ice-config";
    if (!core::test::enter_measuring_network()) return 1;
    std::optional<core::test::TestRelay> in_process;
    pid_t relay = -1;
    std::string url;
    if (without_ice_config) {
        in_process.emplace();
        url = in_process->url();
    } else {
        const std::uint16_t port = core::test::free_loopback_port();
        const std::string listen = fmt::format("127.0.0.1:{}", port);
        relay = ::fork();
        if (relay == 0) {
            ::execl(SIGNALING_RELAY_PROGRAM, "signaling-relay", "--listen", listen.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !answers(port); ++i) std::this_thread::sleep_for(10ms);
        url = fmt::format("ws://127.0.0.1:{}/morvik/ws", port);
    }
    std::printf("relay: %s\n", without_ice_config ? "in-process, no ice-config" : "the program, as scripts/run starts it");
    const std::string hash = *core::connection::auth::hash_password(core::test::kPassword);

    constexpr int kRounds = 5;
    double total = 0;
    int done = 0;
    for (int round = 0; round < kRounds; ++round) {
        core::test::Side host(url);
        core::test::Side viewer(url);
        auto online = core::runtime::block_on(host.go_online(core::test::kHostId));
        if (!online) {
            std::printf("go_online: %s\n", online.error().to_string().c_str());
            break;
        }
        auto serving = core::test::spawn_step(host.serve_one(hash, std::make_unique<core::test::FakeCapturer>(64, 48),
                                                             std::make_unique<core::test::FakeEncoder>(), nullptr));
        const auto start = Clock::now();
        auto viewed = core::runtime::block_on(viewer.view(core::test::kViewerId, core::test::kHostId,
                                                          core::test::kPassword));
        if (!viewed) {
            std::printf("view: %s\n", viewed.error().to_string().c_str());
            break;
        }
        auto rx = core::runtime::block_on(viewer.take_video());
        auto frame = rx ? core::runtime::block_on(core::runtime::with_timeout(10s, rx->recv())) : std::nullopt;
        if (!frame || !*frame) {
            std::printf("no first picture\n");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("round %d: set-up to first picture %.0f ms\n", round + 1, ms);
        total += ms;
        ++done;
        core::runtime::block_on(viewer.disconnect());
        core::runtime::block_on(host.disconnect());
        serving.get(5000ms);
    }
    if (done > 0) std::printf("mean over %d rounds: %.0f ms\n", done, total / done);
    if (relay > 0) {
        ::kill(relay, SIGTERM);
        ::waitpid(relay, nullptr, 0);
    }
    return done == kRounds ? 0 : 1;
}
