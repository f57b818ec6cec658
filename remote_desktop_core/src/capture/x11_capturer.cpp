#include "capture/x11_capturer.hpp"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace remote_desktop_core::capture {

namespace {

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
    if (e.error_code > 0 && e.error_code < kNames.size()) {
        return fmt::format("X11 error {} ({}), request {}.{}", e.error_code, kNames[e.error_code], e.major_code,
                           e.minor_code);
    }
    return fmt::format("X11 error {}, request {}.{}", e.error_code, e.major_code, e.minor_code);
}

std::string system_error_text(int err) { return std::system_category().message(err); }

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

struct X11Capturer::Connection {
    xcb_connection_t* c = nullptr;
    ~Connection() {
        if (c != nullptr) xcb_disconnect(c);
    }
};

// The System V segment, attached here for the capturer's life. It is marked
// for removal as soon as the server holds it, so nothing outlives a crash.
struct X11Capturer::Segment {
    int shmid = -1;
    xcb_shm_seg_t shmseg = 0;
    const std::uint8_t* addr = nullptr;
    std::uint64_t size = 0;
    bool marked = false;
    void mark_for_removal() {
        ::shmctl(shmid, IPC_RMID, nullptr);
        marked = true;
    }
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
    conn->c = xcb_connect(nullptr, &screen_number);
    if (const int err = xcb_connection_has_error(conn->c); err != 0) {
        return error::fail(AppError::Capture("Failed to connect to X11: " + connection_error_text(err)));
    }
    xcb_connection_t* c = conn->c;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        return error::fail(AppError::Capture("Failed to connect to X11: " +
                                             connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN)));
    }
    const xcb_screen_t& screen = *it.data;

    // The frames are handed on as BGRA with stride width * 4: only a layout
    // that really is that may pass.
    std::uint8_t bits_per_pixel = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == screen.root_depth) bits_per_pixel = f.data->bits_per_pixel;
    }
    const bool lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    if ((screen.root_depth != 24 && screen.root_depth != 32) || bits_per_pixel != 32 || !lsb_first) {
        return error::fail(AppError::Capture(
            fmt::format("Unsupported X11 pixel layout: depth {}, {} bits per pixel, {} byte order "
                        "(needed: depth 24 or 32, 32 bits per pixel, LSB first)",
                        screen.root_depth, bits_per_pixel, lsb_first ? "LSB first" : "MSB first")));
    }

    const std::uint16_t width = screen.width_in_pixels;
    const std::uint16_t height = screen.height_in_pixels;
    auto segment = std::make_unique<Segment>();
    segment->size = std::uint64_t{width} * std::uint64_t{height} * 4;
    segment->shmid = ::shmget(IPC_PRIVATE, segment->size, IPC_CREAT | 0600);
    if (segment->shmid < 0) {
        return error::fail(AppError::Capture("shmget failed: " + system_error_text(errno)));
    }
    void* addr = ::shmat(segment->shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        return error::fail(AppError::Capture("shmat failed: " + system_error_text(errno)));
    }
    segment->addr = static_cast<const std::uint8_t*>(addr);

    segment->shmseg = xcb_generate_id(c);
    if (segment->shmseg == static_cast<std::uint32_t>(-1)) {
        return error::fail(
            AppError::Capture("Failed to generate X11 ID: " + connection_error_text(xcb_connection_has_error(c))));
    }

    // Sending a request of a missing extension would break the connection;
    // ask first.
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm == nullptr || shm->present == 0) {
        return error::fail(AppError::Capture("XShm attach failed: the X server has no MIT-SHM extension"));
    }
    // Checked, so a server that cannot reach the segment (another IPC
    // namespace, for one) fails here rather than on every frame.
    xcb_generic_error_t* attach_error =
        xcb_request_check(c, xcb_shm_attach_checked(c, segment->shmseg, static_cast<std::uint32_t>(segment->shmid), 0));
    if (attach_error != nullptr) {
        const std::string text = protocol_error_text(*attach_error);
        std::free(attach_error);
        return error::fail(AppError::Capture("XShm attach failed: " + text));
    }
    if (const int err = xcb_connection_has_error(c); err != 0) {
        return error::fail(AppError::Capture("XShm attach failed: " + connection_error_text(err)));
    }
    segment->mark_for_removal();

    const xcb_get_input_focus_cookie_t sync = xcb_get_input_focus(c);
    if (const int err = xcb_connection_has_error(c); err != 0) {
        return error::fail(AppError::Capture("X11 sync failed: " + connection_error_text(err)));
    }
    xcb_generic_error_t* sync_error = nullptr;
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(c, sync, &sync_error);
    if (focus == nullptr) {
        const std::string text = sync_error != nullptr ? protocol_error_text(*sync_error)
                                                       : connection_error_text(xcb_connection_has_error(c));
        std::free(sync_error);
        return error::fail(AppError::Capture("X11 sync reply failed: " + text));
    }
    std::free(focus);

    return std::unique_ptr<X11Capturer>(
        new X11Capturer(std::move(conn), std::move(segment), screen.root, width, height));
}

Result<void> X11Capturer::start() { return {}; }

Result<void> X11Capturer::stop() { return {}; }

Result<CaptureFrame> X11Capturer::capture_frame() {
    xcb_connection_t* c = conn_->c;
    const xcb_shm_get_image_cookie_t cookie = xcb_shm_get_image(
        c, root_, 0, 0, width_, height_, 0xFFFFFFFFu, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->shmseg, 0);
    if (const int err = xcb_connection_has_error(c); err != 0) {
        return error::fail(AppError::Capture("XShm get_image failed: " + connection_error_text(err)));
    }
    xcb_generic_error_t* reply_error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(c, cookie, &reply_error);
    if (reply == nullptr) {
        // A server that went away answers with neither reply nor error.
        const std::string text = reply_error != nullptr ? protocol_error_text(*reply_error)
                                                        : connection_error_text(xcb_connection_has_error(c));
        std::free(reply_error);
        return error::fail(AppError::Capture("XShm get_image reply failed: " + text));
    }
    std::free(reply);

    CaptureFrame frame;
    frame.data.assign(segment_->addr, segment_->addr + segment_->size);
    frame.timestamp = now_ms();
    frame.width = width_;
    frame.height = height_;
    frame.stride = std::uint32_t{width_} * 4;
    frame.format = PixelFormat::Bgra;
    return frame;
}

std::uint32_t X11Capturer::width() const { return width_; }

std::uint32_t X11Capturer::height() const { return height_; }

}  // namespace remote_desktop_core::capture
