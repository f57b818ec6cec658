/*
 * Tests the shared-memory X11 capturer against private Xvfb servers. Helper clients draw onto the
 * root window, or into an override-redirect child window, over connections of their own. Each
 * finishes with a round trip, so the server has drawn everything before the capturer looks.
 * Captured frames are checked byte by byte as blue, green, red, pad. The creator column of
 * /proc/sysvipc/shm shows that a live capturer owns exactly one System V segment, already marked
 * for removal, and that none is left after destruction or any failed creation. Failure cases cover
 * a missing or bad display, a server without MIT-SHM, 8- and 16-bit depths and a segment the
 * server cannot reach.
 */
#include "capture/x11_capturer.hpp"
#include "platform/wall_clock.hpp"

#include "support/env_guard.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using remote_desktop_core::AppError;
using remote_desktop_core::capture::CaptureFrame;
using remote_desktop_core::capture::PixelFormat;
using remote_desktop_core::capture::X11Capturer;
using remote_desktop_core::test::EnvGuard;
using remote_desktop_core::test::Xvfb;

// Draws solid rectangles straight onto the root window over a connection of its own.
class Painter {
public:
    // xcb_connect with a null name uses the DISPLAY variable, so a Painter draws on whatever
    // display is current when it is built. A failed connection throws instead of leaving a painter
    // that would fail on every call.
    Painter() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("painter cannot connect");
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        // The graphics context starts with default values; fill changes only its foreground before
        // each rectangle.
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    }
    // Closing the connection also releases the server-side graphics context.
    ~Painter() { xcb_disconnect(c_); }

    void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
        // The foreground is a raw pixel value that the tests compare directly with captured
        // pixels. They therefore rely on 24-bit screens whose pixel value reads as 0xRRGGBB.
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r{x, y, w, h};
        xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
    }
    // Covers the whole root from the screen size given at connection time.
    void fill_all(std::uint32_t rgb) { fill(rgb, 0, 0, screen_->width_in_pixels, screen_->height_in_pixels); }
    // Returns once the server has drawn everything sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_ = nullptr;
    xcb_gcontext_t gc_ = 0;
};

// Reads the B, G, R bytes at (x, y) through the stride and packs them as 0xRRGGBB. For example,
// bytes 56 34 12 give 0x123456. There is no bounds check, so callers must keep x and y inside the
// frame.
std::uint32_t pixel_rgb(const CaptureFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::size_t o = std::size_t{y} * f.stride + std::size_t{x} * 4;
    return std::uint32_t{f.data[o + 2]} << 16 | std::uint32_t{f.data[o + 1]} << 8 | f.data[o];
}

// One row of /proc/sysvipc/shm. marked_for_removal reflects SHM_DEST: the segment has been removed
// but something is still attached.
struct Segment {
    int shmid;
    std::uint64_t size;
    bool marked_for_removal;
};

// The System V segments this process created that still exist.
std::vector<Segment> own_segments() {
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    // Skips the column header line.
    std::getline(in, line);
    std::vector<Segment> out;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        long long key = 0;
        int shmid = 0;
        std::string perms;
        std::uint64_t size = 0;
        pid_t cpid = 0;
        s >> key >> shmid >> perms >> size >> cpid;
        // Keeps only segments whose creator pid is this process, so segments from other programs
        // or forked children never count.
        if (cpid != ::getpid()) continue;
        // The perms column is printed in octal, so it is parsed in base 8 before testing the
        // SHM_DEST bit.
        const unsigned mode = static_cast<unsigned>(std::stoul(perms, nullptr, 8));
        out.push_back({shmid, size, (mode & SHM_DEST) != 0});
    }
    return out;
}

// The X server drops its attachment only after it handles the closed connection, so this polls
// every 2 ms for up to 5 s instead of checking once.
bool eventually_no_segments() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!own_segments().empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(X11Capturer, CapturesTheScreenAtItsSize) {
    struct Case {
        const char* screen;
        std::uint32_t width, height;
    };
    // The 33x17 screen makes halves unequal (hw = 16, hh = 8, so the right part is 17 wide and the
    // bottom 9 high). This catches rounding and stride mistakes that even sizes would hide.
    for (const Case c : {Case{"1920x1080x24", 1920, 1080}, Case{"33x17x24", 33, 17}}) {
        SCOPED_TRACE(c.screen);
        Xvfb x(c.screen);
        Painter p;
        // Four quadrants and one lone pixel, so rows, columns and byte order all show.
        const std::uint32_t hw = c.width / 2, hh = c.height / 2;
        p.fill(0xFF0000, 0, 0, hw, hh);
        p.fill(0x00FF00, hw, 0, c.width - hw, hh);
        p.fill(0x0000FF, 0, hh, hw, c.height - hh);
        p.fill(0xFF8040, hw, hh, c.width - hw, c.height - hh);
        // The lone pixel at x = 3, y = 5 tells a swap of rows and columns from a correct image.
        p.fill(0x123456, 3, 5, 1, 1);
        // Synced before creation so the very first capture must already contain the drawing.
        p.sync();

        auto capturer = X11Capturer::create();
        ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
        EXPECT_EQ((*capturer)->width(), c.width);
        EXPECT_EQ((*capturer)->height(), c.height);
        auto frame = (*capturer)->capture_frame();
        ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
        EXPECT_EQ(frame->width, c.width);
        EXPECT_EQ(frame->height, c.height);
        // The stride is exactly width × 4 here: the frame carries no row padding.
        EXPECT_EQ(frame->stride, c.width * 4);
        EXPECT_EQ(frame->format, PixelFormat::Bgra);
        ASSERT_EQ(frame->data.size(), std::size_t{c.width} * c.height * 4);

        std::size_t wrong = 0;
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x0 = 0; x0 < c.width; ++x0) {
                std::uint32_t want = y < hh ? (x0 < hw ? 0xFF0000 : 0x00FF00) : (x0 < hw ? 0x0000FF : 0xFF8040);
                if (x0 == 3 && y == 5) want = 0x123456;
                if (pixel_rgb(*frame, x0, y) != want) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u);
        // Blue, green, red in memory order.
        const std::size_t o = 5 * std::size_t{frame->stride} + 3 * 4;
        EXPECT_EQ(frame->data[o], 0x56);
        EXPECT_EQ(frame->data[o + 1], 0x34);
        EXPECT_EQ(frame->data[o + 2], 0x12);
    }
}

TEST(X11Capturer, SegmentHoldsOneScreenAndIsGoneAfterDestruction) {
    Xvfb x("1920x1080x24");
    // A segment from an earlier test may still be attached until its server lets go, so the count
    // starts from zero.
    ASSERT_TRUE(eventually_no_segments());
    {
        auto capturer = X11Capturer::create();
        ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
        const auto segments = own_segments();
        ASSERT_EQ(segments.size(), 1u);
        // 1920 × 1080 × 4 bytes: the segment holds exactly one screen, with no spare rows.
        EXPECT_EQ(segments[0].size, 8'294'400u);
        // Already marked, so a crash cannot leave it behind.
        EXPECT_TRUE(segments[0].marked_for_removal);
        auto frame = (*capturer)->capture_frame();
        ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
        EXPECT_EQ(frame->data.size(), 8'294'400u);
        // 7680 = 1920 × 4.
        EXPECT_EQ(frame->stride, 7'680u);
    }
    // The server lets go of its attachment when it has handled the closed connection.
    EXPECT_TRUE(eventually_no_segments());
}

TEST(X11Capturer, SecondCaptureShowsChangesAndLaterTime) {
    Xvfb x("64x48x24");
    Painter p;
    p.fill_all(0x000000);
    p.sync();
    auto capturer = X11Capturer::create();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();

    // Wall-clock milliseconds taken before the first capture and after the second bracket both
    // frame timestamps. The checks use ≤ because both captures may fall in the same millisecond.
    const std::uint64_t before = remote_desktop_core::platform::wall_clock_ms();
    auto first = (*capturer)->capture_frame();
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    p.fill_all(0xFFFFFF);
    p.sync();
    auto second = (*capturer)->capture_frame();
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    const std::uint64_t after = remote_desktop_core::platform::wall_clock_ms();

    EXPECT_EQ(pixel_rgb(*first, 10, 10), 0x000000u);
    EXPECT_EQ(pixel_rgb(*second, 10, 10), 0xFFFFFFu);
    EXPECT_LE(before, first->timestamp);
    EXPECT_LE(first->timestamp, second->timestamp);
    EXPECT_LE(second->timestamp, after);
}

// A window of its own on top of the root, drawn into by another client.
struct ChildWindow {
    // The values must follow the bit order of the mask, so the background pixel comes before
    // override-redirect. Override-redirect lets the window map at 32x24 at the origin without a
    // window manager.
    ChildWindow() : c(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        id = xcb_generate_id(c);
        const std::uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, 32, 24, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, id);
        gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, id, 0, nullptr);
        // Synced so the window is mapped before the capturer is created; mapping it later would
        // itself count as a change.
        sync();
    }
    ~ChildWindow() { xcb_disconnect(c); }
    void fill(std::uint32_t rgb) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r{0, 0, 32, 24};
        xcb_poly_fill_rectangle(c, id, gc, 1, &r);
        // Each fill waits for the server, so a following wait_for_change sees a change that has
        // already happened.
        sync();
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    xcb_connection_t* c;
    xcb_window_t id = 0;
    xcb_gcontext_t gc = 0;
};

// A still screen reports no change within 50 ms. A change is seen within 5 s, stays reported (even
// with a zero wait) until capture_frame runs, and then clears.
TEST(X11Capturer, TellsWhetherTheScreenChangedSinceTheLastCapture) {
    using std::chrono::milliseconds;
    Xvfb x("64x48x24");
    Painter p;
    ChildWindow window;
    auto capturer = X11Capturer::create();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    ASSERT_TRUE((*capturer)->capture_frame().has_value());
    EXPECT_FALSE((*capturer)->wait_for_change(milliseconds(50))) << "a still screen";

    // Drawn on the root, then into a window on it; each change is noticed
    // before its long bound, and the capture after it starts still again.
    const std::vector<std::function<void()>> changes = {[&] { p.fill(0x00FF00, 40, 30, 4, 4), p.sync(); },
                                                        [&] { window.fill(0xFF0000); }};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i]();
        EXPECT_TRUE((*capturer)->wait_for_change(milliseconds(5000))) << "change " << i;
        // The change flag is a level: waiting does not consume it, only a capture does.
        EXPECT_TRUE((*capturer)->wait_for_change(milliseconds(0))) << "change " << i << " stays until captured";
        ASSERT_TRUE((*capturer)->capture_frame().has_value());
        EXPECT_FALSE((*capturer)->wait_for_change(milliseconds(50))) << "after capturing change " << i;
    }
}

TEST(X11Capturer, WithoutADisplayFailsToConnect) {
    EnvGuard env;
    // The three cases are DISPLAY unset, a display number with no server behind it, and a name
    // that does not parse as a display.
    for (const char* display : {static_cast<const char*>(nullptr), ":59173", "not a display"}) {
        SCOPED_TRACE(display ? display : "unset");
        if (display) {
            env.set("DISPLAY", display);
        } else {
            env.unset("DISPLAY");
        }
        auto capturer = X11Capturer::create();
        ASSERT_FALSE(capturer.has_value());
        EXPECT_EQ(capturer.error().kind(), AppError::Kind::Capture);
        EXPECT_TRUE(capturer.error().to_string().starts_with("Capture error: Failed to connect to X11: "))
            << capturer.error().to_string();
    }
    // A failed connection happens before any segment is made.
    EXPECT_TRUE(own_segments().empty());
}

TEST(X11Capturer, FailsAtCreationWithoutMitShmAndLeavesNoSegment) {
    // Xvfb starts with the MIT-SHM extension disabled, so the failure shows up at the attach, and
    // the segment created for it must not outlive the error.
    Xvfb x("64x48x24", {"-extension", "MIT-SHM"});
    auto capturer = X11Capturer::create();
    ASSERT_FALSE(capturer.has_value());
    EXPECT_EQ(capturer.error().kind(), AppError::Kind::Capture);
    EXPECT_TRUE(capturer.error().detail().starts_with("XShm attach failed: ")) << capturer.error().to_string();
    EXPECT_TRUE(own_segments().empty());
}

TEST(X11Capturer, RefusesScreensThatAreNotFourBytesAPixel) {
    // Both depths use fewer than four bytes per pixel and must be refused before a segment
    // survives.
    for (const char* screen : {"64x48x16", "64x48x8"}) {
        SCOPED_TRACE(screen);
        Xvfb x(screen);
        auto capturer = X11Capturer::create();
        ASSERT_FALSE(capturer.has_value());
        EXPECT_EQ(capturer.error().kind(), AppError::Kind::Capture);
        EXPECT_TRUE(capturer.error().detail().starts_with("Unsupported X11 pixel layout: depth "))
            << capturer.error().to_string();
        EXPECT_TRUE(own_segments().empty());
    }
}

// A server that cannot reach the segment (here: the client in another IPC
// namespace) is found out by the checked attach, at creation.
TEST(X11Capturer, UnreachableSegmentFailsAtCreation) {
    Xvfb x("64x48x24");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child moves into a new IPC namespace, so a segment it creates is invisible to the
    // server. It reports one line through the pipe: "skip" when unshare is not permitted,
    // "created" if creation wrongly succeeded, otherwise the error detail. _exit avoids running
    // the test framework's exit handlers in the forked copy.
    if (child == 0) {
        ::close(fds[0]);
        std::string text;
        if (::unshare(CLONE_NEWIPC) != 0) {
            text = "skip";
        } else {
            auto capturer = X11Capturer::create();
            text = capturer.has_value() ? "created" : capturer.error().detail();
        }
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    // Reads until end of file. That arrives once the child exits, because the parent already
    // closed its own write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    if (text == "skip") GTEST_SKIP() << "no permission for a new IPC namespace";
    // rfind with position 0 equals 0 only when the text starts with the expected detail.
    EXPECT_EQ(text.rfind("XShm attach failed: X11 error 10 (BadAccess)", 0), 0u) << text;
}

}  // namespace
