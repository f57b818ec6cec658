// The real components end to end under Xvfb at 640x480: the X11 capturer,
// the OpenH264 encoder and the libxdo injector on the host; the decoder and
// the decode task on the viewer. Also prints two measurements.
#include "e2e_support.hpp"
#include "platform/wall_clock.hpp"

#include "capture/x11_capturer.hpp"
#include "decode/openh264_decoder.hpp"
#include "stream/screen_encoder.hpp"
#include "input/xdo_injector.hpp"
#include "log/test_sink.hpp"
#include "stream/view.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <vector>

namespace remote_desktop_core::test {
namespace {

std::optional<std::pair<int, int>> pointer(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return std::nullopt;
    Window root_return, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &x, &y, &wx, &wy, &mask);
    XCloseDisplay(d);
    return std::pair{x, y};
}

// Repaints the root window in two shades of red, so the screen keeps
// changing (a still screen sends nothing once it has been refreshed).
class RootFlicker {
public:
    explicit RootFlicker(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~RootFlicker() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    RootFlicker(const RootFlicker&) = delete;
    RootFlicker& operator=(const RootFlicker&) = delete;
    void next() {
        if (d_ == nullptr) return;
        const Window root = DefaultRootWindow(d_);
        XSetWindowBackground(d_, root, (odd_ = !odd_) ? 0xc00000 : 0xff0000);
        XClearWindow(d_, root);
        XFlush(d_);
    }

private:
    Display* d_;
    bool odd_ = false;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

TEST(ConnectionX11, TheViewerSeesTheHostsScreenAndMovesItsPointer) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb x("640x480x24");
    ASSERT_EQ(std::system("xsetroot -solid '#ff0000'"), 0);

    runtime::ScopedTimeouts timeouts(short_timeouts());
    TestRelay::Config config;
    config.ice_config = loopback_ice_config();
    TestRelay relay(config);
    Side host(relay.url());
    Side viewer(relay.url());
    const std::string hash = *connection::auth::hash_password(kPassword);

    auto capturer = capture::X11Capturer::create();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    auto encoder = stream::ScreenEncoder::create((*capturer)->width(), (*capturer)->height(), 2'000'000);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    auto injector = input::XdoInjector::create();
    ASSERT_TRUE(injector.has_value()) << injector.error().to_string();

    ASSERT_TRUE(runtime::block_on(host.go_online(kHostId)));
    auto hosting = spawn_step(host.serve_one(hash, std::move(*capturer),
                                             std::make_unique<stream::ScreenEncoder>(std::move(*encoder)),
                                             std::make_unique<input::XdoInjector>(std::move(*injector))));

    const auto started = std::chrono::steady_clock::now();
    auto viewed = runtime::block_on(viewer.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    auto rx = runtime::block_on(viewer.take_video());
    ASSERT_TRUE(rx.has_value());
    auto decoder = decode::OpenH264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    auto [latest, decode_task] = stream::spawn_view_pipeline(
        std::move(*rx), std::make_unique<decode::OpenH264Decoder>(std::move(*decoder)));
    ASSERT_TRUE(eventually([&] { return latest.seq() >= 1; }, 10000ms)) << "no picture decoded";
    const auto first_picture = std::chrono::steady_clock::now() - started;

    auto shown = latest.get();
    ASSERT_TRUE(shown.has_value());
    const auto& picture = *shown->picture;
    EXPECT_EQ(picture.width, 640u);
    EXPECT_EQ(picture.height, 480u);
    const std::size_t centre = (std::size_t{240} * 640 + 320) * 4;
    EXPECT_NEAR(picture.rgba[centre], 255, 20);
    EXPECT_NEAR(picture.rgba[centre + 1], 0, 20);
    EXPECT_NEAR(picture.rgba[centre + 2], 0, 20);

    ASSERT_TRUE(runtime::block_on(viewer.send_input(input::InputEvent{input::InputEvent::MouseMove{100, 200}})));
    EXPECT_TRUE(eventually([&] { return pointer(x.display()) == std::pair{100, 200}; }, 1000ms));

    // Capture-to-decoded latency: each new picture's capture time against
    // this clock when the picture is first seen.
    std::vector<double> latencies;
    std::uint64_t seen = latest.seq();
    RootFlicker flicker(x.display());
    auto repaint = std::chrono::steady_clock::now();
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (latencies.size() < 300 && std::chrono::steady_clock::now() < end) {
        if (std::chrono::steady_clock::now() >= repaint) {
            flicker.next();
            repaint += 33ms;
        }
        if (latest.seq() != seen) {
            auto got = latest.get();
            if (got && got->seq != seen) {
                seen = got->seq;
                latencies.push_back(static_cast<double>(platform::wall_clock_ms()) -
                                    static_cast<double>(got->picture->timestamp));
            }
        }
        std::this_thread::sleep_for(500us);
    }
    std::printf("connect_to_peer to first decoded picture: %.1f ms\n",
                std::chrono::duration<double, std::milli>(first_picture).count());
    if (!latencies.empty()) {
        std::printf("capture-to-decoded latency over %zu pictures: median %.1f ms, p95 %.1f ms\n", latencies.size(),
                    percentile(latencies, 0.5), percentile(latencies, 0.95));
    }
    EXPECT_GE(latencies.size(), 100u);

    decode_task.abort();
    runtime::block_on(viewer.disconnect());
    runtime::block_on(host.disconnect());
}

}  // namespace
}  // namespace remote_desktop_core::test
