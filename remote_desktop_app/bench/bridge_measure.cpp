// Measures the command bridge in the real window: the round trip of small
// commands through the real dispatcher, and 300 KB byte answers against a
// plain loopback HTTP fetch of the same bytes in the same page.
//   DISPLAY=:N bridge_measure
#include "../tests/commands/call_support.hpp"
#include "../tests/shell/page_driver.hpp"

#include "commands/dispatcher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace app = remote_desktop_app;
using Clock = std::chrono::steady_clock;

// The size of one byte answer: 300 * 1024 = 307200 bytes. Both the bridge answer and the HTTP body
// use it, and the page checks each buffer it receives against it.
constexpr std::size_t kPayload = 300 * 1024;

// Byte i is (7i + 3) & 255, so byte 0 is 3 and byte 37 is 262 & 255 = 6. Each call builds the same
// bytes, so the bridge and the HTTP server send identical content.
std::vector<std::uint8_t> payload() {
    std::vector<std::uint8_t> b(kPayload);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) & 255);
    return b;
}

// A keep-alive HTTP/1.1 server on loopback answering every GET with the payload.
class LoopbackServer {
public:
    // The zero-initialised address asks for port 0 on loopback, so the kernel picks a free port.
    // The accept loop runs on a detached thread for the rest of the process.
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        // len must hold the structure's size before getsockname writes back the bound address,
        // which carries the port the kernel chose.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread captures this, so the server object has to outlive it. main keeps it in scope
        // until _exit.
        std::thread([this] { serve(); }).detach();
    }
    int port() const { return port_; }

private:
    // The header is built once, with Content-Length 307200. Its wildcard CORS header lets a page
    // on another origin read the body, and no-store keeps repeated fetches from being answered out
    // of the browser's cache.
    void serve() {
        const auto body = payload();
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(body.size()) +
                                 "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n\r\n";
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // body is captured by reference from serve's frame, which stays in its accept loop
            // while accepts succeed.
            std::thread([c, head, &body] {
                std::string request;
                char buf[8192];
                // Reads are buffered until the peer closes or errors. Each complete header block,
                // ended by a blank line (CRLFCRLF), is cut off and answered with one full
                // response, so a keep-alive connection can carry many requests. Request bodies are
                // not parsed.
                for (;;) {
                    const auto n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                    std::size_t end;
                    while ((end = request.find("\r\n\r\n")) != std::string::npos) {
                        request.erase(0, end + 4);
                        if (::write(c, head.data(), head.size()) < 0) break;
                        std::size_t sent = 0;
                        // write may send fewer bytes than asked, so the loop repeats until all
                        // 307200 bytes are out, and stops on an error.
                        while (sent < body.size()) {
                            const auto w = ::write(c, body.data() + sent, body.size() - sent);
                            if (w <= 0) break;
                            sent += static_cast<std::size_t>(w);
                        }
                    }
                }
                ::close(c);
            }).detach();
        }
    }
    int fd_ = -1;
    int port_ = 0;
};

// Sorts a copy and takes index floor(p * (n - 1)). For 1000 trips and p = 0.95, that is
// floor(949.05) = 949. v must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
    // Taken before GTK starts, so the printed load times include display setup and page creation.
    const auto started = Clock::now();
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    // Fails without a usable display, which is why the tool is run with DISPLAY set.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    // The fixture provides the application state that the real dispatcher works on.
    app::test::StateFixture fixture;
    auto context = app::shell::create_context();
    if (!context) return 1;

    // Arrival times of calls: with each call sent once the previous answer is
    // in, the gap between two arrivals is one full round trip.
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    Clock::time_point first_answer{};
    const auto bytes = payload();
    // Every call is time-stamped first. "bytes" is answered here with the 307200-byte payload.
    // Every other name goes to the real dispatcher, whose false return means the name is not in
    // its table.
    app::test::PageDriver page(*context, [&](app::commands::Call& call) {
        {
            std::lock_guard lock(mutex);
            arrivals.push_back(Clock::now());
        }
        if (call.name == "bytes") {
            call.responder.answer(app::commands::Value(bytes));
            return true;
        }
        // A default-constructed time_point marks "not yet seen", so only the first get_session_id
        // call is recorded.
        if (call.name == "get_session_id" && first_answer == Clock::time_point{}) {
            // The page's first start-up query.
            first_answer = Clock::now();
        }
        return app::commands::dispatch(fixture.state, call);
    });
    // The extra 1000 ms pump gives the page's start-up calls time to arrive before first_answer is
    // printed.
    if (!page.wait_loaded()) return 1;
    const auto loaded = Clock::now();
    page.pump(std::chrono::milliseconds(1000));
    std::printf("start to page loaded (in process): %.0f ms; to the page's first get_session_id call: %.0f ms\n",
                std::chrono::duration<double, std::milli>(loaded - started).count(),
                std::chrono::duration<double, std::milli>(first_answer - started).count());

    // Each command is awaited 1001 times, one after another, which gives 1000 gaps. set_fps is a
    // setting answered on the calling thread; get_session_id runs as a task that locks the
    // identity. The two figures therefore show the two dispatch paths.
    for (const char* name : {"set_fps", "get_session_id"}) {
        arrivals.clear();
        // set_fps reads an fps argument; get_session_id takes none, so it is sent an empty object.
        const std::string body = std::string(name) == "set_fps" ? R"({"fps":30})" : "{}";
        const auto r = page.run(std::string(app::test::kCallScript) + "for (let i = 0; i < 1001; i++) await call('" +
                                name + "', '" + body + "'); return 0;",
                                std::chrono::minutes(5));
        // Gap i is the time between arrival i - 1 and arrival i, in microseconds.
        std::vector<double> trips;
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            trips.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
        }
        // r is the script's own result, printed so that a failed run is visible next to the
        // figures.
        std::printf("round trip %-15s n=%zu median %.0f us, p95 %.0f us (%s)\n", name, trips.size(),
                    percentile(trips, 0.5), percentile(trips, 0.95), r.c_str());
    }

    LoopbackServer server;
    const auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes";
    // Each round times 200 bridge fetches and then 200 HTTP fetches. The total is 200 * 307200 /
    // 1e6 = 61.44 MB, so a 2000 ms bridge loop reports 30.72 MB/s and 10 ms each.
    for (int round = 0; round < 3; ++round) {
        const auto result = page.run(R"JS(
          const n = 200;
          let t = performance.now();
          for (let i = 0; i < n; i++) {
            const r = await fetch('/__ipc/bytes', { method: 'POST', body: '{}', cache: 'no-store' });
            const a = await r.arrayBuffer();
            if (a.byteLength !== )JS" + std::to_string(kPayload) + R"JS() throw 'short bridge';
          }
          const bridge = performance.now() - t;
          t = performance.now();
          for (let i = 0; i < n; i++) {
            const b = await (await fetch(')JS" + url + R"JS(', { cache: 'no-store' })).arrayBuffer();
            if (b.byteLength !== )JS" + std::to_string(kPayload) + R"JS() throw 'short http';
          }
          const http = performance.now() - t;
          const mb = n * )JS" + std::to_string(kPayload) + R"JS( / 1e6;
          return { bridgeMBps: mb / (bridge / 1000), httpMBps: mb / (http / 1000),
                   bridgeMsEach: bridge / n, httpMsEach: http / n };)JS",
                                     std::chrono::minutes(5));
        std::printf("300 KB answers, round %d: %s\n", round + 1, result.c_str());
    }
    // _exit skips stdio flushing and all destructors, so the output is flushed by hand first.
    std::fflush(stdout);
    ::_exit(0);
}
