/*
 * Reads the CLIPBOARD selection over a connection owned by each X11Clipboard handle, and hands
 * writes to the process-wide SelectionOwner. A read first asks the server whether any window owns
 * the selection. It then requests conversion to UTF8_STRING and, if that is refused, to STRING,
 * into a property on the handle's own window. Each step waits for the owner's reply for at most
 * two seconds, and large values arrive through the INCR protocol piece by piece. STRING values
 * read in one piece are turned from Latin-1 into UTF-8.
 */
#include "input/x11_clipboard.hpp"

#include "input/selection_owner.hpp"
#include "input/xcb_support.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include <poll.h>

namespace remote_desktop_core::input {

namespace {

// How long one step of reading waits for the owner of the clipboard.
constexpr auto kReplyLimit = std::chrono::seconds(2);

// Property values are read in one piece; the server sends at most what it has.
constexpr std::uint32_t kWholeProperty = 0x1FFFFFFF;

using Clock = std::chrono::steady_clock;

// Every read error carries the "Clipboard get failed: " prefix.
AppError get_failed(std::string_view why) { return AppError::Input(fmt::format("Clipboard get failed: {}", why)); }

}  // namespace

// Built only by open, which sets every field before the handle is returned.
struct X11Clipboard::Connection {
    std::string display;
    xcb::Connection connection;
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    xcb_atom_t utf8 = XCB_ATOM_NONE;
    xcb_atom_t incr = XCB_ATOM_NONE;
    xcb_atom_t transfer = XCB_ATOM_NONE;

    // The first event that `wanted` accepts, handing every other one to nobody;
    // null when the time is up or the connection broke.
    xcb::Reply<xcb_generic_event_t> wait_for(const std::function<bool(const xcb_generic_event_t&)>& wanted) {
        // One deadline covers the whole wait, so a stream of unrelated events cannot stretch it
        // past two seconds.
        const auto deadline = Clock::now() + kReplyLimit;
        while (true) {
            // Events that don't match are freed and dropped, including ones a later wait might
            // have wanted.
            while (auto* raw = xcb_poll_for_event(c)) {
                xcb::Reply<xcb_generic_event_t> event(raw);
                if (wanted(*event)) return event;
            }
            if (xcb_connection_has_error(c) != 0) return nullptr;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return nullptr;
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            // The remaining time is recomputed on each pass, and EINTR simply loops.
            if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR) return nullptr;
        }
    }

    // Reads and deletes the transfer property in one request (delete flag 1); that deletion is
    // what lets an INCR owner write its next piece. The length is counted in 4-byte units.
    xcb::Reply<xcb_get_property_reply_t> take_property() {
        return xcb::Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, kWholeProperty), nullptr));
    }

    // The INCR protocol: the owner writes piece after piece, each after we
    // deleted the previous one, and ends with an empty piece.
    Result<std::string> read_incremental() {
        std::string text;
        while (true) {
            // Only a new value on the transfer property counts. The deletion notice caused by
            // take_property also arrives as a PropertyNotify and is skipped.
            auto event = wait_for([this](const xcb_generic_event_t& e) {
                if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
                const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
                return p.window == window && p.atom == transfer && p.state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!event) return error::fail(get_failed("the clipboard owner stopped answering"));
            auto piece = take_property();
            if (!piece) return error::fail(get_failed("the connection to the display was lost"));
            const int length = xcb_get_property_value_length(piece.get());
            // A zero-length piece ends the transfer. Pieces are appended as received, with no
            // Latin-1 conversion.
            if (length == 0) return text;
            text.append(static_cast<const char*>(xcb_get_property_value(piece.get())), static_cast<std::size_t>(length));
        }
    }

    // The text for one target, or nothing when the owner refused that target.
    Result<std::optional<std::string>> convert(xcb_atom_t target) {
        // Asks the owner to write the value into the transfer property on this window, sending
        // CurrentTime as the request time.
        xcb_convert_selection(c, window, clipboard, target, transfer, XCB_CURRENT_TIME);
        xcb_flush(c);
        auto event = wait_for([this](const xcb_generic_event_t& e) {
            if ((e.response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
            // Any SelectionNotify addressed to this window is accepted, without checking its
            // selection or target.
            return reinterpret_cast<const xcb_selection_notify_event_t&>(e).requestor == window;
        });
        if (!event) return error::fail(get_failed("the clipboard owner did not answer"));
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(*event);
        if (notify.property == XCB_ATOM_NONE) return std::optional<std::string>();
        auto value = take_property();
        if (!value) return error::fail(get_failed("the connection to the display was lost"));
        // take_property has already deleted the INCR marker property, which is the signal for the
        // owner to start sending pieces.
        if (value->type == incr) {
            auto text = read_incremental();
            if (!text) return error::fail(text.error());
            return std::optional<std::string>(std::move(*text));
        }
        std::string text(static_cast<const char*>(xcb_get_property_value(value.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(value.get())));
        // For example, a STRING byte 0xE9 becomes the two bytes 0xC3 0xA9.
        if (value->type == XCB_ATOM_STRING) text = xcb::latin1_to_utf8(text);
        return std::optional<std::string>(std::move(text));
    }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
X11Clipboard::X11Clipboard(X11Clipboard&&) noexcept = default;
X11Clipboard& X11Clipboard::operator=(X11Clipboard&&) noexcept = default;
X11Clipboard::~X11Clipboard() = default;

Result<X11Clipboard> X11Clipboard::open() {
    // DISPLAY is kept for set, so the owner thread connects to the same display that the null name
    // passed to connect selects.
    const char* display = std::getenv("DISPLAY");
    auto opened = xcb::connect(nullptr);
    if (!opened.connection) return error::fail(AppError::Input(fmt::format("Clipboard init failed: {}", opened.error)));
    auto handle = std::make_unique<Connection>();
    handle->display = display != nullptr ? display : "";
    handle->connection = std::move(opened.connection);
    handle->c = handle->connection.get();
    handle->window = xcb::create_window(handle->c, opened.screen);
    handle->clipboard = xcb::intern(handle->c, "CLIPBOARD");
    handle->utf8 = xcb::intern(handle->c, "UTF8_STRING");
    handle->incr = xcb::intern(handle->c, "INCR");
    handle->transfer = xcb::intern(handle->c, "RDC_SELECTION");
    if (handle->clipboard == XCB_ATOM_NONE || handle->utf8 == XCB_ATOM_NONE || handle->incr == XCB_ATOM_NONE ||
        handle->transfer == XCB_ATOM_NONE) {
        return error::fail(AppError::Input("Clipboard init failed: the X server did not answer"));
    }
    return X11Clipboard(std::move(handle));
}

Result<std::string> X11Clipboard::get() {
    Connection& h = *connection_;
    xcb::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(h.c, xcb_get_selection_owner(h.c, h.clipboard), nullptr));
    if (!owner) return error::fail(get_failed("the connection to the display was lost"));
    // Checking for an owner first gives a distinct error for an empty clipboard instead of a
    // timeout.
    if (owner->owner == XCB_WINDOW_NONE) return error::fail(get_failed("the clipboard is empty"));
    // A refused target (no value) moves on to STRING, while an error from convert ends the loop at
    // once.
    for (const xcb_atom_t target : {h.utf8, xcb_atom_t{XCB_ATOM_STRING}}) {
        auto text = h.convert(target);
        if (!text) return error::fail(text.error());
        if (*text) return std::move(**text);
    }
    return error::fail(get_failed("the clipboard holds no text"));
}

Result<void> X11Clipboard::set(std::string text) {
    // The text is served by the process-wide owner thread rather than this handle's connection, so
    // it outlives the handle.
    auto served = SelectionOwner::instance().serve(connection_->display, std::move(text));
    if (!served) return error::fail(AppError::Input(fmt::format("Clipboard set failed: {}", served.error())));
    return {};
}

}  // namespace remote_desktop_core::input
