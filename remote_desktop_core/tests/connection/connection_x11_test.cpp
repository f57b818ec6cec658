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
#include "support/fakes/fake_capturer.hpp"
#include "support/fakes/fake_encoder.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <thread>
#include <vector>

namespace remote_desktop_core::test {
namespace {

// Opens and closes its own connection on every call, so it can be polled from any thread. It
// returns nullopt when the display cannot be opened.
std::optional<std::pair<int, int>> pointer(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return std::nullopt;
    Window root_return, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // x and y are root-window coordinates; the window-relative pair and the mask are discarded.
    XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &x, &y, &wx, &wy, &mask);
    XCloseDisplay(d);
    return std::pair{x, y};
}

// Repaints the root window in two shades of red, so the screen keeps
// changing (a still screen sends nothing once it has been refreshed).
class RootFlicker {
public:
    // A failed open leaves d_ null, and next() then does nothing.
    explicit RootFlicker(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~RootFlicker() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    RootFlicker(const RootFlicker&) = delete;
    RootFlicker& operator=(const RootFlicker&) = delete;
    void next() {
        if (d_ == nullptr) return;
        const Window root = DefaultRootWindow(d_);
        // odd_ flips before the colour is chosen, so calls alternate 0xc00000, 0xff0000, 0xc00000,
        // and so on.
        XSetWindowBackground(d_, root, (odd_ = !odd_) ? 0xc00000 : 0xff0000);
        XClearWindow(d_, root);
        // Flushes so the repaint reaches the server at once rather than sitting in Xlib's buffer.
        XFlush(d_);
    }

private:
    Display* d_;
    bool odd_ = false;
};

// Sorts its own copy, so the caller's order is kept. It picks the rounded nearest rank: for 300
// values and p 0.95, 0.95 × 299 + 0.5 = 284.55, so index 284 is returned.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// What reaches the display: a window over the whole screen that has the
// input focus counts every key and button event the X server delivers.
class DisplayRecorder {
public:
    explicit DisplayRecorder(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (d_ == nullptr) return;
        const int screen = DefaultScreen(d_);
        window_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), 0, 0, DisplayWidth(d_, screen),
                                      DisplayHeight(d_, screen), 0, 0, 0);
        XSelectInput(d_, window_,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapWindow(d_, window_);
        XEvent e;
        // Input focus can only go to a viewable window, so this blocks until the map has happened.
        do XNextEvent(d_, &e);
        while (e.type != MapNotify);
        XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
        // XSync makes sure the focus change is applied before anything is injected.
        XSync(d_, False);
        // The thread starts last; from here on only it reads events from d_.
        thread_ = std::thread([this] { run(); });
    }
    ~DisplayRecorder() {
        // Stopping and joining before XCloseDisplay keeps the thread from using a closed
        // connection.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    DisplayRecorder(const DisplayRecorder&) = delete;
    DisplayRecorder& operator=(const DisplayRecorder&) = delete;

    bool ready() const { return d_ != nullptr; }
    std::size_t events() const { return events_.load(); }

private:
    void run() {
        // The 5 ms poll timeout bounds how long stop_ goes unchecked when no events arrive.
        pollfd fd{ConnectionNumber(d_), POLLIN, 0};
        while (!stop_) {
            // Events Xlib has already buffered never show on the socket, so they are drained
            // before polling.
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                // Only key and button events count; the structure events selected for the map wait
                // are read and ignored.
                if (e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress || e.type == ButtonRelease) {
                    ++events_;
                }
            }
            poll(&fd, 1, 5);
        }
    }

    Display* d_;
    Window window_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> events_{0};
};

bool key_is_down(const std::string& display, KeySym keysym) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    // XQueryKeymap fills a 256-bit map of the keyboard, one bit per keycode: keycode 71 is byte 8,
    // bit 7.
    char keys[32] = {};
    XQueryKeymap(d, keys);
    const KeyCode code = XKeysymToKeycode(d, keysym);
    XCloseDisplay(d);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
}

// A viewer that types as fast as its page sends (a KeyDown and a KeyUp per
// letter), faster than the host applies, until told to stop or the session
// is gone; it holds F5 down from the start.
class Typist {
public:
    explicit Typist(Side& viewer) : viewer_(viewer) {
        // F5 goes down first and is never released by the viewer, so after the session ends it
        // shows whether the host released held keys.
        const bool held = runtime::block_on(viewer_.send_input(input::InputEvent{input::InputEvent::KeyDown{"F5", {}}})).has_value();
        EXPECT_TRUE(held);
        thread_ = std::thread([this] {
            while (!stop_) {
                auto down = runtime::block_on(viewer_.send_input(input::InputEvent{input::InputEvent::KeyDown{"a", {}}}));
                auto up = runtime::block_on(viewer_.send_input(input::InputEvent{input::InputEvent::KeyUp{"a", {}}}));
                // A failed send, e.g. once the session is gone, ends the loop on its own.
                if (!down || !up) break;
                // A 2 ms pause per letter caps the rate near 500 letters a second, less the time
                // the sends take.
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~Typist() { finish(); }
    Typist(const Typist&) = delete;
    Typist& operator=(const Typist&) = delete;
    // Safe to call twice; the destructor calls it again after a test has finished typing.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    Side& viewer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The real XTEST injector on the host, fakes for capture and the codec:
// what matters here is the input that reaches the display.
class SessionEndX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        x_ = std::make_unique<Xvfb>("640x480x24");
        // The recorder's window is mapped and focused before any viewer connects, so injected
        // input lands on it.
        recorder_ = std::make_unique<DisplayRecorder>(x_->display());
        ASSERT_TRUE(recorder_->ready());
        relay_ = std::make_unique<TestRelay>(relay_config());
        host_ = std::make_unique<Side>(relay_->url());
        ASSERT_TRUE(runtime::block_on(host_->go_online(kHostId)));
    }

    static TestRelay::Config relay_config() {
        TestRelay::Config config;
        config.ice_config = loopback_ice_config();
        return config;
    }

    // Each call makes a new XdoInjector and starts one serve_one step, so a second viewer needs a
    // second call.
    Pending<Result<void>> serve() {
        auto injector = input::XdoInjector::create();
        EXPECT_TRUE(injector.has_value());
        // Static, so the hash is computed once and reused by every later call and test in the
        // process.
        static const std::string hash = *connection::auth::hash_password(kPassword);
        return spawn_step(host_->serve_one(hash, std::make_unique<FakeCapturer>(64, 48), std::make_unique<FakeEncoder>(),
                                           std::make_unique<input::XdoInjector>(std::move(*injector))));
    }

    // Connects `viewer` as `id` and waits until its typing reaches the display.
    std::unique_ptr<Typist> connect_and_type(Side& viewer, const std::string& id) {
        auto hosting = serve();
        auto viewed = runtime::block_on(viewer.view(id, kHostId, kPassword));
        EXPECT_TRUE(viewed.has_value()) << text_of(viewed);
        auto hosted = hosting.get();
        EXPECT_TRUE(hosted && *hosted);
        const auto before = recorder_->events();
        auto typist = std::make_unique<Typist>(viewer);
        // Each letter yields a press and a release, so 40 events is about 20 letters actually
        // delivered.
        EXPECT_TRUE(eventually([&] { return recorder_->events() >= before + 40; }, 5000ms)) << "no typing arrived";
        return typist;
    }

    // After the end: F5 is up, and nothing more arrives while the viewer goes on typing.
    void expect_nothing_after_the_end(const char* what) {
        // Counted once the session has ended, so only later events are held against it.
        const auto at_end = recorder_->events();
        EXPECT_FALSE(key_is_down(x_->display(), XK_F5)) << what << ": a held key stayed down";
        // The expected outcome is the full 1500 ms passing with no new event.
        const bool more = eventually([&] { return recorder_->events() != at_end; }, 1500ms);
        std::printf("%s: %zu input events reached the display after the end\n", what, recorder_->events() - at_end);
        EXPECT_FALSE(more) << what << ": input of the ended session reached the display";
    }

    // A channel that opens late under a sanitizer's load is not what these cases are about.
    static runtime::Timeouts timeouts() {
        auto t = short_timeouts();
        // Only the data-channel wait is lengthened; the other short timeouts stay.
        t.data_channel = std::chrono::seconds(10);
        return t;
    }
    // Declared first, so these timeouts are in force before the relay and sides are built and for
    // as long as they exist.
    runtime::ScopedTimeouts timeouts_{timeouts()};
    std::unique_ptr<Xvfb> x_;
    std::unique_ptr<DisplayRecorder> recorder_;
    std::unique_ptr<TestRelay> relay_;
    std::unique_ptr<Side> host_;
    log::TestSink sink_;
};

TEST_F(SessionEndX11, AfterTheHostStopsNoInputOfTheSessionReachesTheDisplay) {
    Side viewer(relay_->url());
    auto typist = connect_and_type(viewer, kViewerId);
    // The typist is still sending here, so input keeps arriving throughout the check that follows.
    runtime::block_on(host_->disconnect());
    expect_nothing_after_the_end("host stopped");
    typist->finish();
    // The host must log one summary line for the session's input that was left unapplied and
    // dropped.
    EXPECT_TRUE(std::ranges::any_of(sink_.messages(), [](const std::string& m) {
        return m.starts_with("Сессия окончена: ") && m.ends_with(" событий ввода не применено — отброшены");
    }));
    runtime::block_on(viewer.disconnect());
}

TEST_F(SessionEndX11, AfterASecondViewerTakesOverNoInputOfTheFirstReachesTheDisplay) {
    Side first(relay_->url());
    auto typist = connect_and_type(first, kViewerId);
    // A fresh serve step is needed for the second viewer, while the first viewer keeps typing.
    auto hosting = serve();
    Side second(relay_->url());
    auto viewed = runtime::block_on(second.view("333-333-333", kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    auto hosted = hosting.get();
    ASSERT_TRUE(hosted && *hosted);
    expect_nothing_after_the_end("second viewer took over");
    typist->finish();
    runtime::block_on(second.disconnect());
    runtime::block_on(first.disconnect());
    runtime::block_on(host_->disconnect());
}

// A viewer that types faster than the host applies: what reaches the display
// lags at most about the lag limit; the rest is shed and summed up.
TEST_F(SessionEndX11, InputNeverWaitsBehindMoreThanASecondOfEarlierInput) {
    Side viewer(relay_->url());
    auto typist = connect_and_type(viewer, kViewerId);
    // Two seconds of typing faster than the host applies builds a backlog.
    std::this_thread::sleep_for(2s);  // seconds of typing queued up
    typist->finish();
    // Sent after the backlog; it must reach the display within 3 s instead of queuing behind it.
    ASSERT_TRUE(runtime::block_on(viewer.send_input(input::InputEvent{input::InputEvent::MouseMove{123, 45}})));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return pointer(x_->display()) == std::pair{123, 45}; }, 3000ms))
        << "the pointer move waited behind the backlog";

    std::printf("pointer move applied %.0f ms after it was sent behind a typing flood\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    EXPECT_TRUE(eventually([&] {
        for (const auto& m : sink_.messages(log::Level::Warn)) {
            // The lag-limit warning must appear at Warn level, proving input was shed rather than
            // merely slow.
            if (m.starts_with("Ввод отстал больше чем на 1000 мс: ")) return true;
        }
        return false;
    }));
    runtime::block_on(viewer.disconnect());
    runtime::block_on(host_->disconnect());
}

TEST(ConnectionX11, TheViewerSeesTheHostsScreenAndMovesItsPointer) {
    if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb x("640x480x24");
    // A solid red root window gives the centre pixel a known colour to check after encoding and
    // decoding.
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
    // Sized from the capturer, so the encoded pictures match the screen.
    auto encoder = stream::ScreenEncoder::create((*capturer)->width(), (*capturer)->height(), 2'000'000);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    auto injector = input::XdoInjector::create();
    ASSERT_TRUE(injector.has_value()) << injector.error().to_string();

    ASSERT_TRUE(runtime::block_on(host.go_online(kHostId)));
    auto hosting = spawn_step(host.serve_one(hash, std::move(*capturer),
                                             std::make_unique<stream::ScreenEncoder>(std::move(*encoder)),
                                             std::make_unique<input::XdoInjector>(std::move(*injector))));

    // Timing starts before view, so the printed figure covers the whole negotiation.
    const auto started = std::chrono::steady_clock::now();
    auto viewed = runtime::block_on(viewer.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    auto rx = runtime::block_on(viewer.take_video());
    ASSERT_TRUE(rx.has_value());
    auto decoder = decode::OpenH264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    auto [latest, decode_task] = stream::spawn_view_pipeline(
        std::move(*rx), std::make_unique<decode::OpenH264Decoder>(std::move(*decoder)));
    // A sequence of at least 1 means the decode task has produced a picture.
    ASSERT_TRUE(eventually([&] { return latest.seq() >= 1; }, 10000ms)) << "no picture decoded";
    const auto first_picture = std::chrono::steady_clock::now() - started;

    auto shown = latest.get();
    ASSERT_TRUE(shown.has_value());
    const auto& picture = *shown->picture;
    EXPECT_EQ(picture.width, 640u);
    EXPECT_EQ(picture.height, 480u);
    // The centre is row 240, column 320 at 4 bytes per pixel: (240 × 640 + 320) × 4 = 615680.
    const std::size_t centre = (std::size_t{240} * 640 + 320) * 4;
    // A 20-step tolerance absorbs lossy H.264 colour error around pure red.
    EXPECT_NEAR(picture.rgba[centre], 255, 20);
    EXPECT_NEAR(picture.rgba[centre + 1], 0, 20);
    EXPECT_NEAR(picture.rgba[centre + 2], 0, 20);

    ASSERT_TRUE(runtime::block_on(viewer.send_input(input::InputEvent{input::InputEvent::MouseMove{100, 200}})));
    EXPECT_TRUE(eventually([&] { return pointer(x.display()) == std::pair{100, 200}; }, 1000ms));

    // Capture-to-decoded latency: each new picture's capture time against
    // this clock when the picture is first seen.
    std::vector<double> latencies;
    // Starting from the current sequence keeps pictures decoded before the loop out of the latency
    // sample.
    std::uint64_t seen = latest.seq();
    // Without repaints the screen stops changing and no new pictures would arrive to measure.
    RootFlicker flicker(x.display());
    auto repaint = std::chrono::steady_clock::now();
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (latencies.size() < 300 && std::chrono::steady_clock::now() < end) {
        if (std::chrono::steady_clock::now() >= repaint) {
            flicker.next();
            // Adding to the schedule rather than to the current time keeps about 30 repaints a
            // second; if the loop falls behind, it catches up with back-to-back repaints.
            repaint += 33ms;
        }
        if (latest.seq() != seen) {
            auto got = latest.get();
            // The sequence is checked again on the fetched picture, since get() may return one
            // already counted.
            if (got && got->seq != seen) {
                seen = got->seq;
                // Subtracted directly, so the picture's timestamp must be on the same millisecond
                // wall clock as wall_clock_ms().
                latencies.push_back(static_cast<double>(platform::wall_clock_ms()) -
                                    static_cast<double>(got->picture->timestamp));
            }
        }
        // The 500 µs poll adds at most about half a millisecond to each measured latency.
        std::this_thread::sleep_for(500us);
    }
    std::printf("connect_to_peer to first decoded picture: %.1f ms\n",
                std::chrono::duration<double, std::milli>(first_picture).count());
    if (!latencies.empty()) {
        std::printf("capture-to-decoded latency over %zu pictures: median %.1f ms, p95 %.1f ms\n", latencies.size(),
                    percentile(latencies, 0.5), percentile(latencies, 0.95));
    }
    // At least 100 fresh pictures, out of up to 300, must be measured within the 15 s window.
    EXPECT_GE(latencies.size(), 100u);

    // The decode task is aborted before disconnecting, so it stops reading from the closing
    // receiver.
    decode_task.abort();
    runtime::block_on(viewer.disconnect());
    runtime::block_on(host.disconnect());
}

}  // namespace
}  // namespace remote_desktop_core::test
