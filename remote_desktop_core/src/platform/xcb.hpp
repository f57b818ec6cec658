#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

// Owners of what libxcb hands out: the connection and every reply, event or
// error (each malloc'd, freed with free).
namespace remote_desktop_core::platform::xcb {

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

}  // namespace remote_desktop_core::platform::xcb
