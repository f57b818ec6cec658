// Glass-to-glass latency and shown frame rate between two X displays.
//
//   glass_to_glass HOST_DISPLAY VIEWER_DISPLAY VX VY flips|busy [COUNT]
//
// flips: a window at the host screen's top left flips between two colours;
// the viewer's screen is sampled at (VX, VY) with GetImage every ~1 ms and
// the time from the flip to the first sample showing it is recorded.
// busy: the whole host screen is redrawn with random rectangles at 30 Hz and
// the marker corner changes colour with each redraw; every change seen at
// (VX, VY) counts as one shown frame.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connection paired with its first screen, whose root window is drawn on or sampled.
struct Display {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
};

// Exits the whole process when the display cannot be opened, and takes the first root screen from
// the connection setup.
Display open_display(const char* name) {
    Display d;
    d.conn = xcb_connect(name, nullptr);
    if (xcb_connection_has_error(d.conn)) {
        std::fprintf(stderr, "cannot open display %s\n", name);
        std::exit(1);
    }
    d.screen = xcb_setup_roots_iterator(xcb_get_setup(d.conn)).data;
    return d;
}

// One pixel of the viewer's screen as 0xRRGGBB.
std::uint32_t sample(const Display& d, int x, int y) {
    // A 1x1 Z-pixmap GetImage of the root window with all planes. It blocks for one request round
    // trip to the viewer's server.
    auto cookie = xcb_get_image(d.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, d.screen->root, x, y, 1, 1, ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(d.conn, cookie, nullptr);
    if (reply == nullptr) return 0;
    std::uint32_t pixel = 0;
    // Bytes 2, 1 and 0 are packed as red, green and blue. A reply shorter than 4 bytes, or a
    // failed request, gives 0.
    if (xcb_get_image_data_length(reply) >= 4) {
        const std::uint8_t* p = xcb_get_image_data(reply);
        pixel = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    }
    std::free(reply);
    return pixel;
}

// The sum of the absolute channel differences, from 0 to 765. For example, 0xff2020 against
// 0x2040ff gives 223 + 32 + 223 = 478.
int distance(std::uint32_t a, std::uint32_t b) {
    int sum = 0;
    for (int shift = 0; shift < 24; shift += 8) sum += std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff));
    return sum;
}

// An override-redirect window at the host screen's origin, either 400x300 or the full screen,
// drawn through one graphics context.
struct Painter {
    Display d;
    xcb_window_t window = 0;
    xcb_gcontext_t gc = 0;
    std::uint16_t width = 0, height = 0;

    Painter(const char* name, bool full_screen) : d(open_display(name)) {
        width = full_screen ? d.screen->width_in_pixels : 400;
        height = full_screen ? d.screen->height_in_pixels : 300;
        window = xcb_generate_id(d.conn);
        // The values must follow the mask's bit order: the background pixel first, then
        // override-redirect. Override-redirect keeps the window manager from moving or decorating
        // the window, so it stays at (0, 0).
        const std::uint32_t values[] = {d.screen->black_pixel, 1};
        xcb_create_window(d.conn, XCB_COPY_FROM_PARENT, window, d.screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, d.screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(d.conn, window);
        gc = xcb_generate_id(d.conn);
        xcb_create_gc(d.conn, gc, window, 0, nullptr);
        xcb_flush(d.conn);
        // Gives the host server time to map the window before the first fill.
        std::this_thread::sleep_for(200ms);
    }

    // Changes the context's foreground to colour, then fills. Both requests stay buffered until a
    // flush or a reply is awaited.
    void fill(std::uint32_t colour, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
        xcb_change_gc(d.conn, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{x, y, w, h};
        xcb_poly_fill_rectangle(d.conn, window, gc, 1, &r);
    }

    // Returns once the server has drawn it.
    void sync() { std::free(xcb_get_input_focus_reply(d.conn, xcb_get_input_focus(d.conn), nullptr)); }
};

// Takes the rounded index, clamped to the last element. With n = 120 and p = 0.95, 0.95 * 119 +
// 0.5 = 113.55 gives index 113; p = 0 gives the minimum and p = 1 the maximum.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// sync makes the host server draw the flip before the clock starts. The viewer is then polled
// about every 1 ms for up to 3 s, and a sample within distance 90 of the new colour counts as
// seen.
int flips(const char* host, const char* viewer, int vx, int vy, int count) {
    Painter painter(host, false);
    Display view = open_display(viewer);
    // The two colours lie 478 apart, far above the 90 threshold.
    const std::uint32_t colours[] = {0xff2020, 0x2040ff};
    // The fixed seed repeats the same pauses of 150 to 299 ms between flips on every run.
    std::mt19937 random(7);
    std::vector<double> ms;
    int missed = 0;
    for (int i = 0; i < count + 1; ++i) {
        const std::uint32_t colour = colours[i % 2];
        painter.fill(colour, 0, 0, painter.width, painter.height);
        painter.sync();
        const auto flipped = Clock::now();
        bool seen = false;
        while (Clock::now() - flipped < 3s) {
            if (distance(sample(view, vx, vy), colour) < 90) {
                seen = true;
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
        // A flip that was never seen measures about 3000 ms, but only seen flips are recorded.
        const double latency = std::chrono::duration<double, std::milli>(Clock::now() - flipped).count();
        if (i > 0) {  // the first flip only sets the scene
            if (seen) ms.push_back(latency); else ++missed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 150));
    }
    if (ms.empty()) {
        std::printf("no flip was seen (%d missed)\n", missed);
        return 1;
    }
    std::printf("flips seen %zu, missed %d; glass-to-glass median %.1f ms, p95 %.1f ms, min %.1f, max %.1f\n",
                ms.size(), missed, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 0), percentile(ms, 1));
    return 0;
}

int busy(const char* host, const char* viewer, int vx, int vy, int seconds) {
    Painter painter(host, true);
    Display view = open_display(viewer);
    std::mt19937 random(11);
    std::uint32_t marker = 0;
    // The starting colour at (VX, VY), so the first marker change is measured against what was
    // already on the screen.
    std::uint32_t last_seen = sample(view, vx, vy);
    int changes = 0;
    const auto start = Clock::now();
    auto next_draw = start;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        // next_draw moves on 33 ms from its own last value, not from now, so a late draw is caught
        // up and the rate stays near 30 Hz.
        if (Clock::now() >= next_draw) {
            // Forty rectangles, 96 to 480 wide and 54 to 270 high. Each starts at x of at least
            // 400, so none starts inside the 400x300 marker corner.
            for (int r = 0; r < 40; ++r) {
                const auto w = static_cast<std::uint16_t>(96 + random() % 385);
                const auto h = static_cast<std::uint16_t>(54 + random() % 217);
                painter.fill(random() & 0xffffff, static_cast<std::int16_t>(400 + random() % (painter.width - 400)),
                             static_cast<std::int16_t>(random() % painter.height), w, h);
            }
            // The marker alternates between red and blue, starting with red because marker begins
            // at 0.
            marker = (marker == 0xff2020) ? 0x2040ff : 0xff2020;
            painter.fill(marker, 0, 0, 400, 300);
            // Only a flush, with no sync: drawing does not wait for the host server.
            xcb_flush(painter.d.conn);
            next_draw += 33ms;
        }
        const auto now_seen = sample(view, vx, vy);
        // A marker swing is 478, well over the 150 threshold. last_seen moves only on a counted
        // change, so each counted change is a new picture at the sample point.
        if (distance(now_seen, last_seen) > 150) {
            ++changes;
            last_seen = now_seen;
        }
        std::this_thread::sleep_for(1ms);
    }
    // For example, 540 changes in 20 s prints 27.0 per second.
    std::printf("busy screen: %d pictures shown in %d s = %.1f per second\n", changes, seconds,
                double(changes) / seconds);
    return 0;
}

}  // namespace

// Returns 2 on a short argument list or an unknown mode. COUNT defaults to 120 flips, or to 20
// seconds for busy.
int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST_DISPLAY VIEWER_DISPLAY VX VY flips|busy [COUNT]\n", argv[0]);
        return 2;
    }
    const int vx = std::atoi(argv[3]), vy = std::atoi(argv[4]);
    const std::string mode = argv[5];
    if (mode == "flips") return flips(argv[1], argv[2], vx, vy, argc > 6 ? std::atoi(argv[6]) : 120);
    if (mode == "busy") return busy(argv[1], argv[2], vx, vy, argc > 6 ? std::atoi(argv[6]) : 20);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
