/*
 * XObserver is a second X client that lets tests see what the injector did. The constructor covers
 * the screen with an override-redirect window, waits until that window is mapped, and gives it
 * keyboard focus, so key and button events reach it. until_escape_released collects those events
 * as text, using an Escape release as the end marker. pointer, keysym_down and clipboard_owner
 * query the server's current state directly.
 */
#include "x_observer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace remote_desktop_core::test {

XObserver::XObserver() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) throw std::runtime_error("observer: cannot open the display");
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    // With override_redirect set, a window manager does not move or reparent the window, so it
    // keeps covering the whole screen.
    attributes.override_redirect = True;
    attributes.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, DisplayWidth(display_, screen),
                            DisplayHeight(display_, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    do {
        // Focus can only be given to a viewable window, so the constructor waits for MapNotify
        // before calling XSetInputFocus.
        XWindowEvent(display_, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    // Makes sure the server has applied the map and focus requests before tests start injecting
    // input.
    XSync(display_, False);
}

XObserver::~XObserver() { XCloseDisplay(display_); }

std::vector<std::string> XObserver::until_escape_released(std::chrono::milliseconds limit) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        while (XPending(display_) > 0) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == MappingNotify) {
                // Keeps Xlib's keycode-to-keysym lookup current when some client changes the
                // keyboard mapping; without this, remapped keycodes would report stale names.
                XRefreshKeyboardMapping(&e.xmapping);
                continue;
            }
            if (e.type == KeyPress || e.type == KeyRelease) {
                // Index 0 takes the unshifted keysym, so a shifted letter is still reported under
                // its base name.
                const KeySym sym = XLookupKeysym(&e.xkey, 0);
                const char* name = XKeysymToString(sym);
                const std::string keysym = name != nullptr ? name : fmt::format("keycode {}", e.xkey.keycode);
                // Escape is the end marker: its press is ignored, and its release ends collection
                // without being recorded.
                if (keysym == "Escape") {
                    if (e.type == KeyRelease) return seen;
                    continue;
                }
                seen.push_back(keysym + (e.type == KeyPress ? " down" : " up"));
            } else if (e.type == ButtonPress || e.type == ButtonRelease) {
                // Root coordinates are used; since the window covers the screen, they match the
                // injected positions.
                seen.push_back(fmt::format("button {} {} at {},{}", e.xbutton.button,
                                           e.type == ButtonPress ? "down" : "up", e.xbutton.x_root, e.xbutton.y_root));
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ADD_FAILURE() << "no Escape release within the limit; seen " << seen.size() << " events";
            return {};
        }
        // Sleeps until the connection has data or the deadline passes, then the inner loop drains
        // whatever XPending reports.
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
    }
}

std::pair<int, int> XObserver::pointer() const {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    return {root_x, root_y};
}

bool XObserver::keysym_down(const char* name) const {
    char keys[32];
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name));
    // XQueryKeymap gives one bit per keycode, lowest bit first. For example, keycode 9 is byte 1,
    // bit 1. A code of 0 means no key produces the keysym, which counts as not down.
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

unsigned long XObserver::clipboard_owner() const {
    // Returns None, which is 0, when no client owns CLIPBOARD; xclip_in relies on this.
    return XGetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False));
}

}  // namespace remote_desktop_core::test
