/*
 * Helpers shared by the clipboard reader and the selection owner thread. They open a connection
 * and find its screen, create a hidden input-only window that reports property changes, intern
 * atoms, size the largest property write, and convert between UTF-8 and Latin-1. Failures are
 * returned as values: an empty connection with a cause text, or XCB_ATOM_NONE for an atom.
 */
#include "input/xcb_support.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

namespace remote_desktop_core::input::xcb {

namespace {

// Turns xcb's connection error code into the cause text used in connect's message.
std::string_view connection_error(int code) {
    switch (code) {
        case XCB_CONN_ERROR: return "the connection failed";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request length exceeded";
        case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
        default: return "unknown error";
    }
}

}  // namespace

// Walks the setup's list of roots to the screen number xcb_connect chose from the display name. If
// the name selects screen 1 on a server with one root, the loop runs once, rem drops to 0, and the
// connection is dropped with an error.
Opened connect(const char* display) {
    Opened out;
    int screen_number = 0;
    out.connection.reset(xcb_connect(display, &screen_number));
    // Used only for the message; a null name means xcb took the name from DISPLAY.
    const char* name = display != nullptr ? display : std::getenv("DISPLAY");
    if (const int code = xcb_connection_has_error(out.connection.get()); code != 0) {
        out.connection.reset();
        out.error = fmt::format("cannot connect to X display {}: {}", name != nullptr ? name : "(unset)",
                                connection_error(code));
        return out;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(out.connection.get()));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        out.connection.reset();
        out.error = fmt::format("cannot connect to X display {}: the display has no such screen",
                                name != nullptr ? name : "(unset)");
        return out;
    }
    out.screen = it.data;
    return out;
}

// Creates a 1×1 input-only child of the root, which is not mapped here. Its only event mask is
// property changes, which both the INCR reads and the owner's timestamp append rely on.
xcb_window_t create_window(xcb_connection_t* c, xcb_screen_t* screen) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    return window;
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    // Returns XCB_ATOM_NONE when there is no reply, and callers treat that as failure.
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::size_t max_property_bytes(xcb_connection_t* c) {
    // Four-byte units; 28 bytes are the header of a big ChangeProperty request.
    const std::size_t units = xcb_get_maximum_request_length(c);
    // For example, 65535 units give 262140 bytes less 28, which is 262112; a limit of 7 units or
    // fewer gives 0.
    return units * 4 > 28 ? units * 4 - 28 : 0;
}

std::string utf8_to_latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // The lead byte sets the sequence length; a stray continuation byte (0x80–0xBF) gets
        // length 1 and counts as invalid.
        std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        std::uint32_t code = length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        // A truncated or malformed sequence consumes only its lead byte and yields '?', so
        // decoding resumes at the next byte.
        bool valid = length > 1 && i + length <= utf8.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) length = 1;
        // For example, C3 A9 decodes to 0xE9 and is kept, while E2 82 AC decodes to a value above
        // 0xFF and becomes '?'.
        out.push_back(valid && code <= 0xFF ? static_cast<char>(code) : '?');
        i += length;
    }
    return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char ch : latin1) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            // Every byte from 0x80 to 0xFF takes two bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9
            // (0x80 | 0x29).
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

}  // namespace remote_desktop_core::input::xcb
