#pragma once

#include "error/app_error.hpp"
#include "input/events.hpp"

#include <string>
#include <string_view>

namespace remote_desktop_core::input {

// Turns remote input events into input on the local display. Objects are
// owned through this interface and may be moved to and used from any thread;
// every operation is synchronous.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    virtual Result<void> inject(const InputEvent& event) = 0;
    virtual Result<std::string> clipboard_get() = 0;
    virtual Result<void> clipboard_set(std::string_view text) = 0;
};

}  // namespace remote_desktop_core::input
