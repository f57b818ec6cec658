#pragma once

#include "error/app_error.hpp"

#include <memory>
#include <string>

namespace remote_desktop_core::input {

// One handle on the X11 clipboard (the CLIPBOARD selection) of the display
// named by DISPLAY, with an X connection of its own. Text that `set` hands
// over stays available after the handle is gone: a process-wide owner thread
// keeps serving it until another client takes the clipboard.
class X11Clipboard {
public:
    // "Clipboard init failed: {}" when the display cannot be reached.
    static Result<X11Clipboard> open();

    X11Clipboard(X11Clipboard&&) noexcept;
    X11Clipboard& operator=(X11Clipboard&&) noexcept;
    ~X11Clipboard();

    // The clipboard's text as UTF-8 (asked for as UTF8_STRING, then STRING).
    Result<std::string> get();
    Result<void> set(std::string text);

private:
    struct Connection;
    explicit X11Clipboard(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

}  // namespace remote_desktop_core::input
