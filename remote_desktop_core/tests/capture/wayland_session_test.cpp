// Runs inside the headless Wayland session of tests/support/wayland
// (compositor, portal with its ScreenCast backend, PipeWire): the real path.
#include "capture/capturer_choice.hpp"
#include "capture/pipewire_capturer.hpp"
#include "log/test_sink.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "stream/pipeline.hpp"
#include "support/fakes/fake_encoder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace remote_desktop_core::capture {
namespace {

using namespace std::chrono_literals;

struct Rgb {
    std::uint8_t r, g, b;
};

void sway(const std::string& command) {
    const std::string line = "swaymsg -q '" + command + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

void set_background(Rgb c) { sway(fmt::format("output HEADLESS-1 bg #{:02x}{:02x}{:02x} solid_color", c.r, c.g, c.b)); }

// Share of the picture's pixels that carry exactly this colour (BGRx bytes).
double share_of(const CaptureFrame& f, Rgb c) {
    if (f.width == 0 || f.height == 0) return 0;
    std::size_t hits = 0;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            const std::size_t o = std::size_t{y} * f.stride + std::size_t{x} * 4;
            if (o + 4 <= f.data.size() && f.data[o] == c.b && f.data[o + 1] == c.g && f.data[o + 2] == c.r) ++hits;
        }
    }
    return static_cast<double>(hits) / (double{1} * f.width * f.height);
}

// Sets the background until a picture shows it over more than `share` of its
// pixels (the backend may swallow the first change of a session); the last
// picture seen.
CaptureFrame wait_for_colour(Capturer& capturer, Rgb c, double share = 0.99) {
    CaptureFrame last;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        set_background(c);
        for (int i = 0; i < 10; ++i) {
            auto f = capturer.capture_frame();
            if (f) {
                last = std::move(*f);
                if (share_of(last, c) > share) return last;
            }
            std::this_thread::sleep_for(30ms);
        }
    }
    return last;
}

// Whether the ScreenCast backend's PipeWire node (its shared screen) exists.
bool portal_node_present() {
    return std::system("pw-cli ls Node | grep -q 'media.class = \"Video/Source\"'") == 0;
}

class WaylandSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run through tests/support/wayland/wayland-session";
        ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr);
    }
};

TEST_F(WaylandSession, CreateCapturerGivesPipeWireCapturerOfTheOutputSize) {
    log::TestSink sink;
    const auto began = std::chrono::steady_clock::now();
    auto capturer = create_capturer();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    ASSERT_NE(dynamic_cast<PipeWireCapturer*>(capturer->get()), nullptr);
    EXPECT_EQ((*capturer)->width(), 1280u);
    EXPECT_EQ((*capturer)->height(), 720u);
    EXPECT_TRUE(sink.contains(log::Level::Info, "Сессия Wayland — захват через PipeWire/портал"));

    auto first = (*capturer)->capture_frame();
    // The backend hands over a picture only when the compositor commits one:
    // one committed before the stream was connected never comes, and the
    // still screen gives no other until it is drawn again (same colour).
    for (int i = 0; !first && i < 20; ++i) {
        set_background({0x33, 0x66, 0xcc});
        first = (*capturer)->capture_frame();
    }
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    const auto took = std::chrono::steady_clock::now() - began;
    std::printf("create_capturer to first picture: %.0f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_EQ(first->width, 1280u);
    EXPECT_EQ(first->height, 720u);
    EXPECT_EQ(first->format, PixelFormat::Bgra);
    EXPECT_GE(first->stride, 1280u * 4);
    EXPECT_GT(share_of(*first, {0x33, 0x66, 0xcc}), 0.99);  // the session's start colour
    EXPECT_TRUE(sink.contains(log::Level::Debug, "pipewire стрим: Paused -> Streaming"));

    // Shutting down closes the portal session, so the backend drops the
    // screen's node (at its next screen change); the last picture stays available.
    ASSERT_TRUE(portal_node_present());
    auto* pipewire = dynamic_cast<PipeWireCapturer*>(capturer->get());
    pipewire->shutdown();
    pipewire->shutdown();
    auto after = (*capturer)->capture_frame();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->timestamp, first->timestamp);
    EXPECT_EQ(after->data, first->data);
    EXPECT_EQ((*capturer)->width(), 1280u);
    set_background({0x44, 0x44, 0x44});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (portal_node_present() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(portal_node_present());
}

// Creation returns once the first picture is there, so a capture right after
// it does not depend on how fast a loaded machine delivers that picture.
TEST_F(WaylandSession, CreationWaitsForTheFirstPicture) {
    runtime::Timeouts t = runtime::timeouts();
    t.pipewire_frame_wait = std::chrono::milliseconds(0);
    runtime::ScopedTimeouts quick(t);
    auto capturer = create_capturer();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    auto first = (*capturer)->capture_frame();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_GT(share_of(*first, {0x33, 0x66, 0xcc}), 0.99);
}

// Three shares of a still screen in one program. A later portal session is
// handed no picture until the screen changes: each stream waits for it
// instead of counting the wait as failed captures, shows the screen once it
// changes, and none ends by itself.
TEST_F(WaylandSession, EachShareOfAStillScreenShowsItOnceItChanges) {
    runtime::Timeouts t = runtime::timeouts();
    // Looks this short would end a stream within the still spell below if
    // the wait counted as failures (30 of them in a row).
    t.pipewire_frame_wait = 20ms;
    t.pipewire_first_picture = 0ms;
    runtime::ScopedTimeouts quick(t);
    log::TestSink sink;
    const Rgb colours[] = {{0x10, 0x80, 0x20}, {0x80, 0x10, 0x20}, {0x20, 0x10, 0x80}};
    for (const Rgb colour : colours) {
        SCOPED_TRACE(fmt::format("#{:02x}{:02x}{:02x}", colour.r, colour.g, colour.b));
        auto capturer = create_capturer();
        ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
        // The encoder only tells whether a picture showed the new colour.
        auto shown = std::make_shared<std::atomic<bool>>(false);
        auto encoder = std::make_unique<test::FakeEncoder>(
            [shown, colour](const CaptureFrame& f, std::uint64_t) -> Result<std::vector<encode::EncodedFrame>> {
                if (share_of(f, colour) > 0.99) *shown = true;
                return std::vector<encode::EncodedFrame>{test::FakeEncoder::frame_for(f, true)};
            });
        auto [pipeline, rx] = stream::StreamPipeline::create(std::move(*capturer), std::move(encoder), 30);
        auto task = stream::StreamPipeline::start(std::move(pipeline));
        // Still for longer than 30 failed looks would take.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(task.is_finished());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!*shown && !task.is_finished() && std::chrono::steady_clock::now() < deadline) {
            set_background(colour);
            std::this_thread::sleep_for(200ms);
            while (rx.try_recv()) {
            }
        }
        EXPECT_TRUE(*shown) << "the stream never showed the changed screen";
        EXPECT_FALSE(task.is_finished());
        task.abort();
        ASSERT_TRUE(runtime::block_on(runtime::with_timeout(5s, task.join())));
    }
    EXPECT_EQ(sink.count("Capture failed 30 times in a row, stopping stream: Capture error: кадр ещё не получен"), 0u);
}

TEST_F(WaylandSession, BackgroundColourArrivesExactlyInThePixels) {
    auto capturer = PipeWireCapturer::create();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    for (Rgb c : {Rgb{0x12, 0xab, 0x5e}, Rgb{0xff, 0x00, 0x80}, Rgb{0x01, 0x02, 0x03}}) {
        const CaptureFrame f = wait_for_colour(**capturer, c);
        EXPECT_GT(share_of(f, c), 0.99) << fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
        // The picture's own RGB conversion sees the same colour.
        const auto rgb = f.to_rgb();
        ASSERT_EQ(rgb.size(), std::size_t{1280} * 720 * 3);
        const std::size_t mid = (std::size_t{360} * 1280 + 640) * 3;
        EXPECT_EQ(rgb[mid], c.r);
        EXPECT_EQ(rgb[mid + 1], c.g);
        EXPECT_EQ(rgb[mid + 2], c.b);
    }
    // Two looks without a new buffer in between give the same picture.
    auto a = (*capturer)->capture_frame();
    auto b = (*capturer)->capture_frame();
    ASSERT_TRUE(a && b);
    if (a->timestamp == b->timestamp) {
        EXPECT_EQ(a->data, b->data);
    }
}

TEST_F(WaylandSession, ModeChangeKeepsPicturesAtTheFirstSize) {
    auto capturer = PipeWireCapturer::create();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    ASSERT_EQ((*capturer)->width(), 1280u);
    ASSERT_EQ((*capturer)->height(), 720u);

    struct Case {
        const char* mode;
        Rgb colour;
    };
    for (const Case& c : {Case{"1600x900", {0x20, 0x40, 0x60}}, Case{"1023x767", {0x70, 0x50, 0x30}},
                          Case{"1280x720", {0x0f, 0xf0, 0x0f}}}) {
        sway(fmt::format("output HEADLESS-1 mode {}", c.mode));
        // Cropped or padded: the colour fills what the output covers.
        const double covered = std::string(c.mode) == "1023x767" ? 1023.0 / 1280.0 : 1.0;
        const CaptureFrame f = wait_for_colour(**capturer, c.colour, covered - 0.01);
        EXPECT_EQ(f.width, 1280u) << c.mode;
        EXPECT_EQ(f.height, 720u) << c.mode;
        EXPECT_GE(f.data.size(), std::size_t{f.stride} * 719 + 1280 * 4) << c.mode;
        EXPECT_GT(share_of(f, c.colour), covered - 0.01) << c.mode;
        EXPECT_EQ((*capturer)->width(), 1280u);
    }
}

}  // namespace
}  // namespace remote_desktop_core::capture
