#pragma once

#include "platform/xcb.hpp"

#include <xcb/xcb.h>

#include <string>
#include <string_view>

// Small pieces shared by the clipboard handle and the selection owner.
namespace remote_desktop_core::input::xcb {

using platform::xcb::Connection;
using platform::xcb::Reply;

// Connects to `display` (DISPLAY when null); on failure the connection is
// null and `error` says why.
struct Opened {
    Connection connection;
    xcb_screen_t* screen = nullptr;
    std::string error;
};
Opened connect(const char* display);

// An unmapped input-only window that receives property changes.
xcb_window_t create_window(xcb_connection_t* c, xcb_screen_t* screen);

// XCB_ATOM_NONE when the server does not answer.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name);

// The largest property value, in bytes, that one ChangeProperty request can carry.
std::size_t max_property_bytes(xcb_connection_t* c);

// STRING is ISO 8859-1: characters beyond it become '?'.
std::string utf8_to_latin1(std::string_view utf8);
std::string latin1_to_utf8(std::string_view latin1);

}  // namespace remote_desktop_core::input::xcb
