// Measures viewing through the dispatcher at 1920x1080 on loopback, with a
// host screen where a window moves all the time: pictures per second that next_frame
// delivers when polled as the page polls it, the viewer's CPU per delivered
// picture (decode, taking the shared picture, JPEG), the reply size at each quality level,
// and start_viewing to the first non-empty reply. Not a test: run it by hand
// as root (it enters a private network namespace).
#include "app_peer.hpp"

#include "capture/x11_capturer.hpp"
#include "commands/frame_reply.hpp"
#include "decode/openh264_decoder.hpp"
#include "stream/screen_encoder.hpp"
#include "log/log.hpp"
#include "netns.hpp"
#include "network/webrtc_stack.hpp"
#include "runtime/runtime.hpp"
#include "support/relay.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace core = remote_desktop_core;
using namespace std::chrono_literals;
using remote_desktop_app::test::Answer;
using remote_desktop_app::test::AppPeer;
using Clock = std::chrono::steady_clock;

// Screen size shared by Xvfb, the animated window and the encoder.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// CPU time of the calling thread only, in milliseconds, so work on other threads is not counted.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A desktop-like screen: a static gradient ground with a window of
// text-like rows that moves 8 pixels 30 times a second, bouncing at the edges.
class Animator {
public:
    // stop_ is declared before thread_, so it is initialised before run starts reading it.
    Animator() : thread_([this] { run(); }) {}
    // Signals run to leave its loop, then waits for it to free its X resources.
    ~Animator() {
        stop_ = true;
        thread_.join();
    }

private:
    static constexpr int kBoxW = 640;
    static constexpr int kBoxH = 400;

    void run() {
        Display* d = XOpenDisplay(nullptr);
        // Without a display the thread ends at once and the screen stays still.
        if (d == nullptr) return;
        const int screen = DefaultScreen(d);
        Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, kWidth, kHeight, 0, 0, 0);
        XSetWindowAttributes attrs{};
        // override_redirect keeps a window manager from moving or decorating the full-screen
        // window.
        attrs.override_redirect = True;
        XChangeWindowAttributes(d, w, CWOverrideRedirect, &attrs);
        XMapRaised(d, w);
        GC gc = XCreateGC(d, w, 0, nullptr);

        std::vector<std::uint32_t> ground(static_cast<std::size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                // Packed as 0xRRGGBB; red runs 40 to 119 across and green 70 to 159 down, e.g. x =
                // 1919 gives 40 + 79 = 119.
                const std::uint32_t r = 40 + x * 80 / kWidth, g = 70 + y * 90 / kHeight, b = 140;
                ground[static_cast<std::size_t>(y) * kWidth + x] = (r << 16) | (g << 8) | b;
            }
        }
        std::vector<std::uint32_t> box(static_cast<std::size_t>(kBoxW) * kBoxH);
        // A fixed seed gives the same text layout on each run.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> word(2, 9);
        for (int y = 0; y < kBoxH; ++y) {
            for (int x = 0; x < kBoxW; ++x) box[static_cast<std::size_t>(y) * kBoxW + x] = 0xF4F4F4;
        }
        // Rows are 11 pixels high, every 18 pixels from y = 30. Words are 14 to 63 pixels wide
        // with 7-pixel gaps, and the (xx*3 + yy*5) % 4 test darkens three of every four pixels so
        // they look like glyphs.
        for (int row = 30; row + 12 < kBoxH; row += 18) {
            for (int x = 12; x < kBoxW - 20;) {
                const int len = word(rng) * 7;
                for (int yy = row; yy < row + 11; ++yy) {
                    for (int xx = x; xx < std::min(x + len, kBoxW - 12); ++xx) {
                        if ((xx * 3 + yy * 5) % 4 != 0) box[static_cast<std::size_t>(yy) * kBoxW + xx] = 0x202020;
                    }
                }
                x += len + 7;
            }
        }
        // A 22-pixel title bar across the top of the box.
        for (int y = 0; y < 22; ++y) {
            for (int x = 0; x < kBoxW; ++x) box[static_cast<std::size_t>(y) * kBoxW + x] = 0x3A5F9F;
        }
        // The ground is kept in a pixmap so the area under the box can be restored by a
        // server-side copy at each step.
        Pixmap ground_map = XCreatePixmap(d, w, kWidth, kHeight, 24);
        XImage* ground_image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                                            reinterpret_cast<char*>(ground.data()), kWidth, kHeight, 32, 0);
        XPutImage(d, ground_map, gc, ground_image, 0, 0, 0, 0, kWidth, kHeight);
        XCopyArea(d, ground_map, w, gc, 0, 0, kWidth, kHeight, 0, 0);
        XImage* box_image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                                         reinterpret_cast<char*>(box.data()), kBoxW, kBoxH, 32, 0);
        int x = 0, y = 0, dx = 8, dy = 6;
        while (!stop_) {
            // Restores the ground under the box's old position before the box is drawn at the new
            // one.
            XCopyArea(d, ground_map, w, gc, x, y, kBoxW, kBoxH, x, y);
            x += dx;
            y += dy;
            // On leaving the screen the direction flips and the step is undone and taken back the
            // other way: x = 1288 gives 1928 > 1920, so dx becomes -8 and x becomes 1272.
            if (x < 0 || x + kBoxW > kWidth) dx = -dx, x += 2 * dx;
            if (y < 0 || y + kBoxH > kHeight) dy = -dy, y += 2 * dy;
            XPutImage(d, w, gc, box_image, 0, 0, x, y, kBoxW, kBoxH);
            // XSync waits until the server has processed the drawing, so each step is on screen
            // before the sleep.
            XSync(d, False);
            std::this_thread::sleep_for(33ms);
        }
        // XDestroyImage frees the image data, which the vectors own, so the pointers are cleared
        // first.
        box_image->data = nullptr;
        ground_image->data = nullptr;
        XDestroyImage(box_image);
        XDestroyImage(ground_image);
        XFreePixmap(d, ground_map);
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The sequence number from the first 8 bytes of the reply header, least significant first.
std::uint64_t seq_of(const Answer& a) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{a.bytes[static_cast<std::size_t>(i)]} << (8 * i);
    return v;
}

// The decoder's CPU per picture on the same kind of screen, encoded the way
// the host encodes it.
double decode_ms_per_picture() {
    auto capturer = core::capture::X11Capturer::create();
    auto encoder = core::stream::ScreenEncoder::create(kWidth, kHeight, 2'000'000);
    auto decoder = core::decode::OpenH264Decoder::create();
    if (!capturer || !encoder || !decoder) return -1;
    std::vector<std::vector<std::uint8_t>> stream;
    // About 3 s of the moving screen: 90 captures about 33 ms apart are encoded into a stream that
    // is decoded only afterwards, so capture and encoding cost is not counted.
    for (int i = 0; i < 90; ++i) {
        auto picture = (*capturer)->capture_frame();
        if (!picture) return -1;
        auto encoded = encoder->encode(*picture);
        if (encoded) {
            for (auto& e : *encoded) stream.push_back(std::move(e.data));
        }
        std::this_thread::sleep_for(33ms);
    }
    double spent = 0;
    int pictures = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const double start = thread_cpu_ms();
        auto out = decoder->decode(stream[i], i);
        spent += thread_cpu_ms() - start;
        // Counts decodes that succeeded and produced a picture; input that yields none adds time
        // but no picture.
        pictures += out && *out;
    }
    // -1 reports that setup failed or that nothing decoded.
    return pictures > 0 ? spent / pictures : -1;
}

}  // namespace

int main() {
    core::log::install_output();
    if (auto why = core::test::enter_private_network(); !why.empty()) {
        std::fprintf(stderr, "no private network namespace: %s\n", why.c_str());
        return 1;
    }
    core::network::testing::set_local_address("127.0.0.1");
    core::test::Xvfb xvfb("1920x1080x24");
    Animator animator;
    // Gives the animator time to map its window and draw before capture starts.
    std::this_thread::sleep_for(300ms);

    core::test::TestRelay::Config config;
    // The relay offers one ICE server entry with no URLs.
    config.ice_config = nlohmann::json{{"iceServers", {{{"urls", nlohmann::json::array()}}}}};
    core::test::TestRelay relay(config);
    AppPeer host(relay.url());
    AppPeer viewer(relay.url());
    host.set_password("secret1");
    // go_online needs a password, so the password is set first; anything but Online ends the run.
    if (!host.run("go_online").is("Online")) return 1;

    const auto asked = Clock::now();
    auto viewing = viewer.run("start_viewing", {{"peerId", host.number()}, {"password", "secret1"}}, 30s);
    if (!viewing.is("Viewing")) {
        std::fprintf(stderr, "start_viewing: %s\n", describe(viewing).c_str());
        return 1;
    }
    const auto viewing_answered = Clock::now();
    std::uint64_t known = 0;
    // Polls every 8 ms until the first non-empty reply, whose seq becomes the known picture.
    for (;;) {
        auto reply = viewer.run("next_frame", {{"knownSeq", known}});
        if (!reply.bytes.empty()) {
            known = seq_of(reply);
            break;
        }
        std::this_thread::sleep_for(8ms);
    }
    const auto first = Clock::now();
    std::printf("start_viewing answered after %.0f ms; first non-empty reply after %.0f ms\n",
                std::chrono::duration<double, std::milli>(viewing_answered - asked).count(),
                std::chrono::duration<double, std::milli>(first - asked).count());

    // Takes the viewer session's latest-picture slot under the session lock, so this thread can
    // read its sequence number and repeat the reply's work on it.
    auto latest = core::runtime::block_on([](remote_desktop_app::AppState& s)
                                              -> core::runtime::Task<std::optional<core::stream::LatestFrame>> {
        auto session = s.live->current();
        if (!session) co_return std::nullopt;
        auto guard = co_await session->lock();
        co_return guard->latest;
    }(viewer.state()));

    for (std::uint32_t level : {0u, 1u, 2u}) {
        viewer.run("set_quality", {{"quality", level}});
        int pictures = 0;
        std::size_t bytes = 0;
        double copy_ms = 0;
        double jpeg_ms = 0;
        double reply_wall_ms = 0;
        // The slot's seq rises once per stored picture, so its rise over the window counts the
        // pictures the viewer decoded.
        const std::uint64_t decoded_before = latest->seq();
        const auto start = Clock::now();
        while (Clock::now() - start < 10s) {
            const auto t = Clock::now();
            // Polled the way the page polls, passing back the last seen seq each time.
            auto reply = viewer.run("next_frame", {{"knownSeq", known}});
            if (reply.bytes.empty()) {
                std::this_thread::sleep_for(8ms);
                continue;
            }
            // Wall time from the ask to the reply's time stamp.
            reply_wall_ms += std::chrono::duration<double, std::milli>(reply.at - t).count();
            known = seq_of(reply);
            ++pictures;
            bytes += reply.bytes.size();
            // The same two steps as the reply's, timed on this thread.
            const double c0 = thread_cpu_ms();
            auto copy = latest->get();
            const double c1 = thread_cpu_ms();
            // Each delivered picture is taken and encoded once more here at the current level's
            // JPEG quality, as extra work beside the viewer's own.
            auto jpeg = copy->picture->to_jpeg(remote_desktop_app::commands::jpeg_quality(level));
            const double c2 = thread_cpu_ms();
            copy_ms += c1 - c0;
            jpeg_ms += c2 - c1;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto decoded = latest->seq() - decoded_before;
        std::printf("quality %u (JPEG %u): %.1f pictures/s delivered, %.1f decoded/s, reply %.0f KB mean, "
                    "picture taken %.2f ms, JPEG %.2f ms per picture, next_frame wall %.2f ms\n",
                    level, remote_desktop_app::commands::jpeg_quality(level), pictures / seconds,
                    static_cast<double>(decoded) / seconds,
                    pictures ? static_cast<double>(bytes) / pictures / 1024.0 : 0.0, pictures ? copy_ms / pictures : 0,
                    pictures ? jpeg_ms / pictures : 0, pictures ? reply_wall_ms / pictures : 0);
        if (pictures > 0) {
            // Above 1 means pictures were replaced in the slot before next_frame fetched them.
            std::printf("  decoded pictures per delivered picture: %.2f\n", static_cast<double>(decoded) / pictures);
        }
    }
    viewer.run("disconnect");
    host.run("disconnect");
    host.run("go_offline");
    // Runs after the sessions end, so its capture and decoding do not compete with the viewing
    // measured above.
    std::printf("decode: %.2f ms CPU per picture (same screen, host's encoder settings)\n", decode_ms_per_picture());
    std::fflush(stdout);
    // _Exit skips destructors and atexit handlers, so the peers, relay, Animator and Xvfb are not
    // torn down; it also need not flush stdio, hence the fflush before it.
    std::_Exit(0);
}
