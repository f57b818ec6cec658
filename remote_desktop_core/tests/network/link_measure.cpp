// Measures the present across an impaired link: a host and a viewer in two
// processes, each in a network namespace of its own, joined by Debian's vde2
// (a tap in each namespace on a vde_switch, and a wirefilter between the two
// switches that makes the delay, jitter, loss and bandwidth cap). The host
// captures a busy 1920x1080 synthetic screen through the real pipeline,
// OpenH264 and webrtcbin; the viewer decodes every picture and reads how old
// it is (both processes share the machine's clock), and sends a pointer move
// every 50 ms whose age the host reads when it is applied. Not a test: run
// it by hand as root, with vde2 installed:
//   link_measure [seconds per link, default 70] [first link] [last link]
// It prints one line per link: pictures/s, shown age p50 / p95, how much the
// age grew per second over the run, and input age p50 / p95. Under a
// bandwidth cap the input figure is wirefilter's own more than the
// programs': it holds the uncapped direction too (with the cap made by the
// kernel's tbf on the host's tap instead, input at 0.5 Mbit/s is as quick
// as on a clean link).
//   link_measure lost
// instead times how long each side takes to learn that its partner is gone,
// once every packet between them is dropped (nftables in the host's
// namespace) and once the viewer's process is killed. With RDM_LOG set to a
// folder, each side appends its log to rdm-a.log (host) or rdm-b.log there.
#include "connection/auth.hpp"
#include "decode/openh264_decoder.hpp"
#include "log/log.hpp"
#include "measure_pair.hpp"
#include "network/auth_gate.hpp"
#include "network/webrtc_peer.hpp"
#include "network/webrtc_stack.hpp"
#include "platform/wall_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "stream/pipeline.hpp"
#include "stream/screen_encoder.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace remote_desktop_core;
using namespace remote_desktop_core::network;
using Clock = std::chrono::steady_clock;
using runtime::Task;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr auto kSkip = std::chrono::seconds(5);  // set-up and the first key frame, not counted
constexpr const char* kPassword = "пароль-замера";
constexpr std::int32_t kStampModulo = 1'000'000;

struct Link {
    const char* name;
    const char* wirefilter;  // its options: -d one-way delay[+jitter] ms, -l loss %, -b bytes/s
};
const Link kLinks[] = {
    {"none", ""},
    {"RTT 100 ms +- 10", "-d 50+5"},
    {"RTT 40, 1 % loss", "-d 20 -l 1"},
    {"RTT 40, 3 % loss", "-d 20 -l 3"},
    {"RTT 40, 1.5 Mbit/s", "-d 20 -b 187500"},
    {"RTT 40, 0.5 Mbit/s", "-d 20 -b 62500"},
};

// Set by "lost": each side says when the session is up, then when its
// channel closed (wall-clock ms), instead of measuring the picture.
bool g_lost_mode = false;
constexpr auto kLostWait = std::chrono::seconds(120);

std::string run_dir() { return "/tmp/rd-link-measure-" + std::to_string(::getpid()); }

int shell(const std::string& command) { return std::system(command.c_str()); }

// Two namespaces rdm-a and rdm-b, 10.77.0.1 and .2, joined through the wirefilter.
bool link_up(const Link& link) {
    const std::string dir = run_dir();
    std::string script = "set -e; mkdir -p " + dir + "; ";
    const char* sides[] = {"a", "b"};
    for (int i = 0; i < 2; ++i) {
        const std::string s = sides[i], ns = "rdm-" + s;
        script += "ip netns add " + ns + "; ip netns exec " + ns + " ip link set lo up; ";
        script += "ip netns exec " + ns + " vde_switch -d -s " + dir + "/" + s + ".ctl -t tap" + s + " -p " + dir +
                  "/" + s + ".pid; ";
        // The switch makes its tap in the background.
        script += "for i in $(seq 50); do ip netns exec " + ns + " ip link show tap" + s +
                  " >/dev/null 2>&1 && break; sleep 0.1; done; ";
        script += "ip netns exec " + ns + " ip addr add 10.77.0." + std::to_string(i + 1) + "/24 dev tap" + s + "; ";
        script += "ip netns exec " + ns + " ip link set tap" + s + " up; ";
    }
    script += "wirefilter --daemon --pidfile " + dir + "/wf.pid -v " + dir + "/a.ctl:" + dir + "/b.ctl " +
              link.wirefilter + "; sleep 0.5";
    return shell("sh -c '" + script + "'") == 0;
}

void link_down() {
    const std::string dir = run_dir();
    shell("sh -c 'for f in wf a b; do [ -f " + dir + "/$f.pid ] && kill $(cat " + dir + "/$f.pid); done; sleep 0.3; " +
          "ip netns del rdm-a; ip netns del rdm-b; rm -rf " + dir + "' 2>/dev/null");
}

bool enter_namespace(const std::string& name) {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

// Length-prefixed texts between the processes.
void put(int fd, const std::string& text) {
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    if (::write(fd, &n, sizeof n) != sizeof n) return;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

std::string take(int fd) {
    std::uint32_t n = 0;
    if (::read(fd, &n, sizeof n) != sizeof n) return {};
    std::string text(n, '\0');
    for (std::size_t done = 0; done < n;) {
        const ssize_t r = ::read(fd, text.data() + done, n - done);
        if (r <= 0) return {};
        done += static_cast<std::size_t>(r);
    }
    return text;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Least-squares slope of age against time, in ms per s.
double growth(const std::vector<std::pair<double, double>>& samples) {
    if (samples.size() < 2) return 0.0;
    double st = 0, sa = 0, stt = 0, sta = 0;
    for (const auto& [t, a] : samples) {
        st += t;
        sa += a;
        stt += t * t;
        sta += t * a;
    }
    const double n = static_cast<double>(samples.size());
    const double d = n * stt - st * st;
    return d == 0.0 ? 0.0 : (n * sta - st * sa) / d;
}

// The host applies pointer moves whose x is the viewer's wall clock when it
// made them, modulo kStampModulo, and keeps their ages.
class AgeInjector final : public input::InputInjector {
public:
    explicit AgeInjector(std::shared_ptr<std::vector<double>> ages) : ages_(std::move(ages)) {}
    Result<void> inject(const input::InputEvent& event) override {
        if (const auto* move = std::get_if<input::InputEvent::MouseMove>(&event.kind)) {
            const auto now = static_cast<std::int64_t>(platform::wall_clock_ms() % kStampModulo);
            const auto age = (now - move->x + kStampModulo) % kStampModulo;
            const std::lock_guard lock(mutex_);
            ages_->push_back(static_cast<double>(age));
        }
        return {};
    }
    Result<std::string> clipboard_get() override { return std::string(); }
    Result<void> clipboard_set(std::string_view) override { return {}; }

private:
    std::mutex mutex_;
    std::shared_ptr<std::vector<double>> ages_;
};

Task<void> wait_open(const WebRtcSession& session) {
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (!session.data_channel->is_open() && Clock::now() < until) {
        co_await runtime::sleep_for(std::chrono::milliseconds(2));
    }
}

Task<void> host(int offer_fd, int answer_fd, int result_fd, std::chrono::seconds run) {
    const WebRtcPeer peer({IceServer{{}, std::nullopt, std::nullopt}});
    auto offer = co_await peer.create_offer();
    if (!offer) co_return;
    put(offer_fd, offer->sdp);
    const std::string answer = take(answer_fd);
    auto applied = co_await offer->session.set_remote_answer(answer);
    if (!applied) co_return;
    co_await wait_open(offer->session);
    auto hash = connection::auth::hash_password(kPassword);
    if (!hash) co_return;
    auto ages = std::make_shared<std::vector<double>>();
    auto receiving = offer->session.start_receiving(std::make_unique<AgeInjector>(ages), AuthGate::create(*hash));
    if (!receiving) co_return;
    auto granted = co_await AuthWatch::wait(std::move(receiving->auth), std::chrono::seconds(30));
    if (!granted) co_return;
    auto encoder = stream::ScreenEncoder::create(kW, kH);
    if (!encoder) co_return;
    auto built = stream::StreamPipeline::create(test::synthetic_screen(kW, kH, test::Content::Rectangles, nullptr),
                                                std::make_unique<stream::ScreenEncoder>(std::move(*encoder)), 30,
                                                offer->session.capture_backlogged(), offer->session.link_bitrate());
    auto sending = runtime::TaskHandle::spawn(test::send_pictures(std::move(built.output), offer->session));
    auto piping = stream::StreamPipeline::start(std::move(built.pipeline));
    if (g_lost_mode) {
        put(result_fd, "up");
        const bool closed = co_await runtime::with_timeout(kLostWait, offer->session.data_channel->wait_closed());
        put(result_fd, closed ? std::to_string(platform::wall_clock_ms()) : "never");
        co_return;
    }
    co_await runtime::sleep_for(run + std::chrono::seconds(2));
    // Input of the counted time only: the viewer starts sending after kSkip.
    put(result_fd, std::to_string(quantile(*ages, 0.5)) + " " + std::to_string(quantile(*ages, 0.95)) + " " +
                       std::to_string(offer->session.flow->link_bitrate()));
    piping.abort();
    sending.abort();
}

Task<void> viewer(int offer_fd, int answer_fd, int result_fd, std::chrono::seconds run) {
    const WebRtcPeer peer({IceServer{{}, std::nullopt, std::nullopt}});
    auto answered = co_await peer.answer_offer(take(offer_fd));
    if (!answered) co_return;
    put(answer_fd, answered->sdp);
    auto session = co_await std::move(answered->pending).wait();
    if (!session) co_return;
    co_await wait_open(*session);
    auto receiving = session->start_receiving(nullptr, nullptr);
    if (!receiving) co_return;
    auto sent = co_await session->send_auth(kPassword);
    if (!sent) co_return;
    auto granted = co_await AuthWatch::wait(std::move(receiving->auth), std::chrono::seconds(30));
    if (!granted) co_return;
    auto decoder = decode::OpenH264Decoder::create();
    if (!decoder) co_return;
    const auto start = Clock::now();
    const auto count_from = start + kSkip, until = start + kSkip + run;
    std::vector<std::pair<double, double>> shown;  // seconds into the count, age in ms
    auto pointer = [](WebRtcSession s, Clock::time_point from, Clock::time_point to) -> Task<void> {
        co_await runtime::sleep_for(from - Clock::now());
        while (Clock::now() < to) {
            const auto stamp = static_cast<std::int32_t>(platform::wall_clock_ms() % kStampModulo);
            auto event = input::InputEvent{input::InputEvent::MouseMove{stamp, 0}};
            auto ok = co_await s.send_input(std::move(event));
            if (!ok) co_return;
            co_await runtime::sleep_for(std::chrono::milliseconds(50));
        }
    };
    auto moving = runtime::TaskHandle::spawn(pointer(*session, count_from, until));
    if (g_lost_mode) {
        put(result_fd, "up");
        const bool closed = co_await runtime::with_timeout(kLostWait, session->data_channel->wait_closed());
        put(result_fd, closed ? std::to_string(platform::wall_clock_ms()) : "never");
        co_return;
    }
    while (Clock::now() < until) {
        auto next = receiving->video.recv();
        auto frame = co_await runtime::with_timeout(until - Clock::now(), std::move(next));
        if (!frame || !*frame) break;
        auto& got = **frame;
        auto picture = decoder->decode(got.data, got.timestamp);
        const auto now = Clock::now();
        if (picture && *picture && now >= count_from) {
            const double age = static_cast<double>(platform::wall_clock_ms()) - static_cast<double>(got.timestamp);
            shown.emplace_back(std::chrono::duration<double>(now - count_from).count(), age);
        }
    }
    std::vector<double> ages;
    for (const auto& s : shown) ages.push_back(s.second);
    char line[160];
    std::snprintf(line, sizeof line, "%.1f %.0f %.0f %+.1f", static_cast<double>(ages.size()) / run.count(),
                  quantile(ages, 0.5), quantile(ages, 0.95), growth(shown));
    put(result_fd, line);
    moving.abort();
}

// One side in its namespace; never returns.
template <typename Side>
[[noreturn]] void side(const char* ns, const char* address, Side run_side) {
    if (!enter_namespace(ns)) {
        std::fprintf(stderr, "cannot enter %s\n", ns);
        ::_exit(1);
    }
    network::testing::set_local_address(address);
    if (const char* dir = std::getenv("RDM_LOG")) {
        const int fd = ::open((std::string(dir) + "/" + ns + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
            log::install_output();
        }
    }
    runtime::block_on(run_side());
    std::fflush(stdout);
    ::_exit(0);
}

// Host and viewer, each in its own process and namespace; what each says
// comes through `from_host` and `from_viewer`.
struct Sides {
    pid_t host_pid = -1, viewer_pid = -1;
    int from_host = -1, from_viewer = -1;

    static std::optional<Sides> start(std::chrono::seconds run) {
        int offer[2], answer[2], from_host[2], from_viewer[2];
        if (::pipe(offer) != 0 || ::pipe(answer) != 0 || ::pipe(from_host) != 0 || ::pipe(from_viewer) != 0) {
            return std::nullopt;
        }
        Sides sides;
        sides.host_pid = ::fork();
        if (sides.host_pid == 0) side("rdm-a", "10.77.0.1", [&] { return host(offer[1], answer[0], from_host[1], run); });
        sides.viewer_pid = ::fork();
        if (sides.viewer_pid == 0) {
            side("rdm-b", "10.77.0.2", [&] { return viewer(offer[0], answer[1], from_viewer[1], run); });
        }
        for (int fd : {offer[0], offer[1], answer[0], answer[1], from_host[1], from_viewer[1]}) ::close(fd);
        sides.from_host = from_host[0];
        sides.from_viewer = from_viewer[0];
        return sides;
    }

    void stop() const {
        ::kill(host_pid, SIGKILL);
        ::kill(viewer_pid, SIGKILL);
        ::waitpid(host_pid, nullptr, 0);
        ::waitpid(viewer_pid, nullptr, 0);
        ::close(from_host);
        ::close(from_viewer);
    }
};

}  // namespace

// Both sides stream on a clean link; then the link goes dead, or the
// viewer's process does, and each side's time to learn it is printed.
int measure_lost() {
    g_lost_mode = true;
    std::printf("| partner lost by | host learnt after | viewer learnt after |\n|---|---|---|\n");
    std::fflush(stdout);
    enum class Loss { AllPackets, Udp, ViewerKilled };
    for (const Loss loss : {Loss::AllPackets, Loss::Udp, Loss::ViewerKilled}) {
        const bool kill_viewer = loss == Loss::ViewerKilled;
        const char* what = loss == Loss::AllPackets ? "every packet dropped"
                           : loss == Loss::Udp      ? "UDP dropped, TCP passes"
                                                    : "viewer killed (SIGKILL)";
        link_down();
        if (!link_up(kLinks[0])) {
            std::printf("link set-up failed (vde2 installed? root?)\n");
            return 1;
        }
        const auto sides = Sides::start(std::chrono::seconds(0));
        if (!sides) return 1;
        const bool up = take(sides->from_host) == "up" && take(sides->from_viewer) == "up";
        ::sleep(5);
        const double lost_at = static_cast<double>(platform::wall_clock_ms());
        if (kill_viewer) {
            ::kill(sides->viewer_pid, SIGKILL);
        } else {
            const std::string rule = loss == Loss::Udp ? "meta l4proto udp drop" : "drop";
            shell("ip netns exec rdm-a sh -c \"nft add table inet rdm && "
                  "nft add chain inet rdm in '{ type filter hook input priority 0; }' && "
                  "nft add chain inet rdm out '{ type filter hook output priority 0; }' && "
                  "nft add rule inet rdm in " + rule + " && nft add rule inet rdm out " + rule + "\"");
        }
        const auto after = [lost_at](const std::string& at) {
            if (at.empty()) return std::string("-");
            if (at == "never") return std::string("not within 120 s");
            char text[32];
            std::snprintf(text, sizeof text, "%.1f s", (std::stod(at) - lost_at) / 1000);
            return std::string(text);
        };
        const std::string host_at = take(sides->from_host);
        const std::string viewer_at = kill_viewer ? std::string() : take(sides->from_viewer);
        sides->stop();
        if (!up) {
            std::printf("| %s | the session did not start | |\n", what);
        } else {
            std::printf("| %s | %s | %s |\n", what, after(host_at).c_str(), kill_viewer ? "-" : after(viewer_at).c_str());
        }
        std::fflush(stdout);
        link_down();
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "lost") return measure_lost();
    const auto run = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 70);
    const int first = argc > 2 ? std::atoi(argv[2]) : 0;
    const int last = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::size(kLinks)) - 1;
    std::printf("1920x1080 busy screen, 30 pictures/s at most, %lld s per link (after %lld s not counted)\n",
                static_cast<long long>(run.count()), static_cast<long long>(kSkip.count()));
    std::printf("| link | pictures/s | shown age p50 / p95 | age growth | input age p50 / p95 | link learnt |\n|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (int i = first; i <= last && i < static_cast<int>(std::size(kLinks)); ++i) {
        const Link& link = kLinks[i];
        link_down();
        if (!link_up(link)) {
            std::printf("| %s | link set-up failed (vde2 installed? root?) |\n", link.name);
            continue;
        }
        const auto sides = Sides::start(run);
        if (!sides) return 1;
        const std::string seen = take(sides->from_viewer);
        const std::string applied = take(sides->from_host);
        sides->stop();
        double fps = 0, p50 = 0, p95 = 0, grow = 0, in50 = 0, in95 = 0, learnt = 0;
        std::sscanf(seen.c_str(), "%lf %lf %lf %lf", &fps, &p50, &p95, &grow);
        std::sscanf(applied.c_str(), "%lf %lf %lf", &in50, &in95, &learnt);
        if (seen.empty()) {
            std::printf("| %s | no pictures (the session did not start) |\n", link.name);
        } else {
            std::printf("| %s | %.1f | %.0f / %.0f ms | %+.1f ms/s | %.0f / %.0f ms | %.0f kbit/s |\n", link.name, fps, p50,
                        p95, grow, in50, in95, learnt / 1000);
        }
        std::fflush(stdout);
        link_down();
    }
    return 0;
}
