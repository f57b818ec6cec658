/*
 * Captures the whole default X screen into a System V shared-memory segment and hands each capture
 * on as a BGRA frame. create() checks the connection, the screen and its pixel layout, allocates
 * and attaches the segment, makes one round trip, and then sets up an optional DAMAGE watch.
 * capture_frame() asks the server to write the root window into the shared segment and copies it
 * out. wait_for_change() drains damage notifies into damaged_, and capture_frame() clears that
 * flag and the server's damage so the next change notifies again.
 */
#include "capture/x11_capturer.hpp"

#include "platform/wall_clock.hpp"
#include "platform/xcb.hpp"

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace remote_desktop_core::capture {

namespace {

// Maps the xcb_connection_has_error codes to readable causes; an unknown code is printed as its
// number.
std::string connection_error_text(int code) {
    switch (code) {
        case XCB_CONN_ERROR: return "connection failed (socket, pipe or stream error)";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "insufficient memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request length exceeded";
        case XCB_CONN_CLOSED_PARSE_ERR: return "display name missing or invalid";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen on the display";
        case XCB_CONN_CLOSED_FDPASSING_FAILED: return "file descriptor passing failed";
        default: return fmt::format("connection error {}", code);
    }
}

std::string protocol_error_text(const xcb_generic_error_t& e) {
    static constexpr std::array<const char*, 18> kNames = {
        "",         "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor", "BadFont",   "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColor", "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
    // Code 0 and codes past the core protocol's table have no name and take the plain form below;
    // for example, code 3 with request 15.0 reads "X11 error 3 (BadWindow), request 15.0".
    if (e.error_code > 0 && e.error_code < kNames.size()) {
        return fmt::format("X11 error {} ({}), request {}.{}", e.error_code, kNames[e.error_code], e.major_code,
                           e.minor_code);
    }
    return fmt::format("X11 error {}, request {}.{}", e.error_code, e.major_code, e.minor_code);
}

std::string system_error_text(int err) { return std::system_category().message(err); }

using platform::xcb::Reply;

// The text of a failed reply: the server's error, or why the connection broke
// (a server that went away answers with neither reply nor error).
std::string reply_failure_text(xcb_connection_t* c, const Reply<xcb_generic_error_t>& error) {
    // A null error with a failed reply means the connection itself broke, so its error code is
    // reported instead.
    return error ? protocol_error_text(*error) : connection_error_text(xcb_connection_has_error(c));
}

// xcb_connect never returns null; a failed connect shows up only through xcb_connection_has_error,
// which is why that is checked first.
Result<const xcb_screen_t*> default_screen(xcb_connection_t* c, int screen_number) {
    if (const int err = xcb_connection_has_error(c); err != 0) {
        return error::fail(AppError::Capture("Failed to connect to X11: " + connection_error_text(err)));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the requested screen but stops at the end of the list; an out-of-range number
    // leaves rem at 0 and fails below as an invalid screen.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        return error::fail(AppError::Capture("Failed to connect to X11: " +
                                             connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN)));
    }
    return it.data;
}

// The frames are handed on as BGRA with stride width * 4: only a layout
// that really is that may pass.
Result<void> check_pixel_layout(xcb_connection_t* c, const xcb_screen_t& screen) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    std::uint8_t bits_per_pixel = 0;
    // When several pixmap formats share the root depth, the last one wins; with no match
    // bits_per_pixel stays 0 and the check fails.
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == screen.root_depth) bits_per_pixel = f.data->bits_per_pixel;
    }
    const bool lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    // Depth 24 is accepted because at 32 bits per pixel its pixels still take four bytes, with the
    // top byte unused.
    if ((screen.root_depth != 24 && screen.root_depth != 32) || bits_per_pixel != 32 || !lsb_first) {
        return error::fail(AppError::Capture(
            fmt::format("Unsupported X11 pixel layout: depth {}, {} bits per pixel, {} byte order "
                        "(needed: depth 24 or 32, 32 bits per pixel, LSB first)",
                        screen.root_depth, bits_per_pixel, lsb_first ? "LSB first" : "MSB first")));
    }
    return {};
}

// One round trip, so every request before it has been seen by the server.
Result<void> sync_with_server(xcb_connection_t* c) {
    // GetInputFocus serves only as a cheap request whose reply forces the round trip; the focus
    // itself is ignored.
    const xcb_get_input_focus_cookie_t sync = xcb_get_input_focus(c);
    if (const int err = xcb_connection_has_error(c); err != 0) {
        return error::fail(AppError::Capture("X11 sync failed: " + connection_error_text(err)));
    }
    xcb_generic_error_t* raw_error = nullptr;
    const Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, sync, &raw_error));
    const Reply<xcb_generic_error_t> sync_error(raw_error);
    if (!focus) return error::fail(AppError::Capture("X11 sync reply failed: " + reply_failure_text(c, sync_error)));
    return {};
}

// A damage object on the root window that notifies once whenever the screen
// goes from unchanged to changed; 0 when the server cannot.
std::uint32_t watch_damage(xcb_connection_t* c, std::uint32_t root) {
    // Data already cached by the connection; a server without DAMAGE makes capture fall back to
    // treating the screen as always changed.
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage == nullptr || damage->present == 0) return 0;
    // DAMAGE requires QueryVersion before any other request of the extension, so the version
    // exchange comes first even though the answer is not inspected.
    const xcb_damage_query_version_cookie_t asked = xcb_damage_query_version(c, 1, 1);
    xcb_generic_error_t* raw_error = nullptr;
    const Reply<xcb_damage_query_version_reply_t> answer(xcb_damage_query_version_reply(c, asked, &raw_error));
    const Reply<xcb_generic_error_t> version_error(raw_error);
    if (!answer) return 0;
    const std::uint32_t id = xcb_generate_id(c);
    // xcb_generate_id returns all ones when no id can be allocated.
    if (id == static_cast<std::uint32_t>(-1)) return 0;
    // NON_EMPTY reporting sends one notify when the damage region goes from empty to non-empty,
    // and nothing more until it is emptied again.
    const xcb_void_cookie_t created = xcb_damage_create_checked(c, id, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    const Reply<xcb_generic_error_t> create_error(xcb_request_check(c, created));
    // Any failure yields 0, which disables change detection but does not fail capture.
    return create_error || xcb_connection_has_error(c) != 0 ? 0 : id;
}

}  // namespace

struct X11Capturer::Connection {
    platform::xcb::Connection c;
};

// The System V segment, attached here for the capturer's life. It is marked
// for removal as soon as the server holds it, so nothing outlives a crash.
struct X11Capturer::Segment {
    // -1 until shmget succeeds, so the destructor skips an id that was never created.
    int shmid = -1;
    xcb_shm_seg_t shmseg = 0;
    const std::uint8_t* addr = nullptr;
    std::uint64_t size = 0;
    // Set after IPC_RMID; the destructor uses it to decide whether it still owns removal of the
    // id.
    bool marked = false;

    // On any failure the half-built segment is destroyed on return, which removes the id and
    // detaches the mapping it got so far.
    static Result<std::unique_ptr<Segment>> create(xcb_connection_t* c, std::uint64_t size) {
        auto segment = std::make_unique<Segment>();
        segment->size = size;
        // For example a 1920x1080 screen needs 1920 * 1080 * 4 = 8,294,400 bytes; mode 0600 limits
        // access to the owning user.
        segment->shmid = ::shmget(IPC_PRIVATE, segment->size, IPC_CREAT | 0600);
        if (segment->shmid < 0) {
            return error::fail(AppError::Capture("shmget failed: " + system_error_text(errno)));
        }
        void* addr = ::shmat(segment->shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            return error::fail(AppError::Capture("shmat failed: " + system_error_text(errno)));
        }
        segment->addr = static_cast<const std::uint8_t*>(addr);
        // The server-side segment id is allocated here, but only attach() sends it.
        segment->shmseg = xcb_generate_id(c);
        if (segment->shmseg == static_cast<std::uint32_t>(-1)) {
            return error::fail(
                AppError::Capture("Failed to generate X11 ID: " + connection_error_text(xcb_connection_has_error(c))));
        }
        return segment;
    }

    // Hands the segment to the server, then marks it for removal.
    Result<void> attach(xcb_connection_t* c) {
        // Sending a request of a missing extension would break the connection;
        // ask first.
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
        // The cached extension data answers without a round trip.
        if (shm == nullptr || shm->present == 0) {
            return error::fail(AppError::Capture("XShm attach failed: the X server has no MIT-SHM extension"));
        }
        // Checked, so a server that cannot reach the segment (another IPC
        // namespace, for one) fails here rather than on every frame.
        const Reply<xcb_generic_error_t> attach_error(
            xcb_request_check(c, xcb_shm_attach_checked(c, shmseg, static_cast<std::uint32_t>(shmid), 0)));
        // The read_only argument is 0 because the server writes each captured image into the
        // segment. After IPC_RMID the segment lives on until both this process and the server
        // detach it.
        if (attach_error) {
            return error::fail(AppError::Capture("XShm attach failed: " + protocol_error_text(*attach_error)));
        }
        if (const int err = xcb_connection_has_error(c); err != 0) {
            return error::fail(AppError::Capture("XShm attach failed: " + connection_error_text(err)));
        }
        ::shmctl(shmid, IPC_RMID, nullptr);
        marked = true;
        return {};
    }

    // Removal comes before detaching so an unmarked segment is freed as soon as the last mapping
    // goes.
    ~Segment() {
        // Once marked, the id may be reused after the last detach: never touch it again.
        if (shmid >= 0 && !marked) ::shmctl(shmid, IPC_RMID, nullptr);
        if (addr != nullptr) ::shmdt(addr);
    }
};

X11Capturer::X11Capturer(std::unique_ptr<Connection> conn, std::unique_ptr<Segment> segment, std::uint32_t root,
                         std::uint16_t width, std::uint16_t height)
    : conn_(std::move(conn)), segment_(std::move(segment)), root_(root), width_(width), height_(height) {}

X11Capturer::~X11Capturer() = default;

Result<std::unique_ptr<X11Capturer>> X11Capturer::create() {
    auto conn = std::make_unique<Connection>();
    int screen_number = 0;
    // A null display name makes xcb use DISPLAY, and screen_number receives the screen that name
    // selects.
    conn->c.reset(xcb_connect(nullptr, &screen_number));
    xcb_connection_t* c = conn->c.get();
    auto screen = default_screen(c, screen_number);
    if (!screen) return std::unexpected(std::move(screen.error()));
    if (auto layout = check_pixel_layout(c, **screen); !layout) return std::unexpected(std::move(layout.error()));

    const std::uint16_t width = (*screen)->width_in_pixels;
    const std::uint16_t height = (*screen)->height_in_pixels;
    // Computed in 64 bits: two 16-bit sides multiplied as int could overflow, since 65535 * 65535
    // * 4 does not fit.
    auto segment = Segment::create(c, std::uint64_t{width} * std::uint64_t{height} * 4);
    if (!segment) return std::unexpected(std::move(segment.error()));
    // Attach must succeed before the sync and the damage setup, so that a server that cannot map
    // the segment stops creation here.
    if (auto attached = (*segment)->attach(c); !attached) return std::unexpected(std::move(attached.error()));
    if (auto synced = sync_with_server(c); !synced) return std::unexpected(std::move(synced.error()));

    const std::uint32_t damage = watch_damage(c, (*screen)->root);
    // The notify's code is the extension's first event plus the DAMAGE Notify offset; 0 means no
    // damage watch.
    const std::uint8_t damage_event =
        damage != 0 ? static_cast<std::uint8_t>(xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY)
                    : 0;
    auto capturer = std::unique_ptr<X11Capturer>(
        new X11Capturer(std::move(conn), std::move(*segment), (*screen)->root, width, height));
    capturer->damage_ = damage;
    capturer->damage_event_ = damage_event;
    return capturer;
}

bool X11Capturer::wait_for_change(std::chrono::milliseconds at_most) {
    // Without a damage object every wait reports a change at once.
    if (damage_ == 0) return true;
    xcb_connection_t* c = conn_->c.get();
    const auto deadline = std::chrono::steady_clock::now() + at_most;
    while (true) {
        // Only damage notifies come unasked; anything else is dropped.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            // The mask drops the bit that marks events sent by other clients, so such copies still
            // count.
            if ((event->response_type & 0x7f) == damage_event_) damaged_ = true;
            std::free(event);
        }
        // A broken connection also returns true, so that the next capture_frame() reports the
        // error instead of waiting silently.
        if (damaged_ || xcb_connection_has_error(c) != 0) return true;
        // Rounded up so that, for example, 0.4 ms left becomes a 1 ms poll rather than 0, which
        // would end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Wakes when the connection's socket is readable or the time left runs out, then the loop
        // drains events again.
        pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(left.count()));
    }
}

Result<CaptureFrame> X11Capturer::capture_frame() {
    xcb_connection_t* c = conn_->c.get();
    if (damage_ != 0) {
        // Emptied before the copy, so a change during it is reported again;
        // a notify still on its way from before only costs one more capture.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
        damaged_ = false;
        // No repair region and no parts region: the whole damage is discarded, which rearms the
        // NON_EMPTY notify.
        xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    }
    // Plane mask all ones takes every bit plane; offset 0 matches the segment start read below.
    const xcb_shm_get_image_cookie_t cookie = xcb_shm_get_image(
        c, root_, 0, 0, width_, height_, 0xFFFFFFFFu, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->shmseg, 0);
    if (const int err = xcb_connection_has_error(c); err != 0) {
        return error::fail(AppError::Capture("XShm get_image failed: " + connection_error_text(err)));
    }
    xcb_generic_error_t* raw_error = nullptr;
    const Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, cookie, &raw_error));
    const Reply<xcb_generic_error_t> reply_error(raw_error);
    if (!reply) {
        return error::fail(AppError::Capture("XShm get_image reply failed: " + reply_failure_text(c, reply_error)));
    }

    CaptureFrame frame;
    // The copy is the whole segment, width * height * 4 bytes, read after the reply so the server
    // has finished writing.
    frame.data.assign(segment_->addr, segment_->addr + segment_->size);
    frame.timestamp = platform::wall_clock_ms();
    frame.width = width_;
    frame.height = height_;
    // The stride has no padding, because the layout check guaranteed four bytes per pixel.
    frame.stride = std::uint32_t{width_} * 4;
    frame.format = PixelFormat::Bgra;
    return frame;
}

std::uint32_t X11Capturer::width() const { return width_; }

std::uint32_t X11Capturer::height() const { return height_; }

}  // namespace remote_desktop_core::capture
