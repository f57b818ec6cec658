#pragma once

#include "error/app_error.hpp"
#include "input/events.hpp"
#include "input/injector.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace remote_desktop_core::input {

// Synthesises input on the X display named by DISPLAY through libxdo, and
// reads and sets the X11 clipboard. Keys it pressed and did not release are
// released when it is destroyed.
class XdoInjector final : public InputInjector {
public:
    // AppError::Input when no X display can be reached.
    static Result<XdoInjector> create();

    XdoInjector(XdoInjector&&) noexcept;
    XdoInjector& operator=(XdoInjector&&) noexcept;
    ~XdoInjector() override;

    Result<void> inject(const InputEvent& event) override;
    Result<std::string> clipboard_get() override;
    Result<void> clipboard_set(std::string_view text) override;

private:
    struct State;
    explicit XdoInjector(std::unique_ptr<State> state);
    Result<void> key_down(const std::string& key, const Modifiers& modifiers);

    std::unique_ptr<State> state_;
};

}  // namespace remote_desktop_core::input
