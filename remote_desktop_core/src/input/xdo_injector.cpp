/*
 * Turns InputEvents into synthetic pointer, wheel and keyboard input on the X display through one
 * libxdo handle, and sends clipboard requests to a fresh X11Clipboard on each call. A State object
 * owns the handle behind a mutex and records which keysyms it pressed, so keys still down when the
 * injector is destroyed are released before the handle is freed. inject dispatches on the event's
 * variant alternative, and key presses go through key_down, which wraps the key in the requested
 * modifiers and releases those modifiers before returning. Every libxdo failure becomes an
 * AppError::Input naming the call and its return code.
 */
#include "input/xdo_injector.hpp"

#include "input/key_map.hpp"
#include "input/x11_clipboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Last: Xlib's macros (None, True, Status, ...) must not reach the headers above.
extern "C" {
#include <xdo.h>
}

namespace remote_desktop_core::input {

namespace {

// Delay in microseconds (12 ms) handed through State::delay to the keystroke and text-entry calls.
constexpr useconds_t kKeyDelay = 12000;

// One MouseWheel event clicks at most this often, so a hostile delta cannot
// keep the display busy for hours.
constexpr std::uint32_t kMaxWheelClicks = 100;

// Maps the button to X pointer button numbers; a value outside the three enumerators falls back to
// 1.
int button_number(MouseButton button) {
    switch (button) {
        case MouseButton::Left: return 1;
        case MouseButton::Middle: return 2;
        case MouseButton::Right: return 3;
    }
    return 1;
}

// E.g. cause("xdo_move_mouse", 1) gives "xdo_move_mouse returned 1".
std::string cause(const char* call, int rc) { return fmt::format("{} returned {}", call, rc); }

// Fills the single placeholder in `text` with cause(), so "Mouse move failed: {}" becomes "Mouse
// move failed: xdo_move_mouse returned 1".
AppError input_error(fmt::format_string<std::string> text, const char* call, int rc) {
    return AppError::Input(fmt::format(text, cause(call, rc)));
}

// One row of the modifier table: `member` points at the Modifiers flag that asks for this key and
// is read in key_down as modifiers.*member; both format strings take cause()'s text.
struct Modifier {
    bool Modifiers::*member;
    const char* keysym;
    fmt::format_string<std::string> press_failure;
    fmt::format_string<std::string> release_failure;
};

// Pressed in this order, released in the opposite one.
const Modifier kModifiers[] = {
    {&Modifiers::ctrl, "Control_L", "Failed to press Ctrl: {}", "Failed to release Ctrl: {}"},
    {&Modifiers::alt, "Alt_L", "Failed to press Alt: {}", "Failed to release Alt: {}"},
    {&Modifiers::shift, "Shift_L", "Failed to press Shift: {}", "Failed to release Shift: {}"},
    {&Modifiers::meta, "Super_L", "Failed to press Meta: {}", "Failed to release Meta: {}"},
};

}  // namespace

struct XdoInjector::State {
    std::mutex mutex;
    xdo_t* handle = nullptr;
    useconds_t delay = kKeyDelay;
    // Keysym names pressed through this injector and not released, in press order.
    std::vector<std::string> held;

    explicit State(xdo_t* h) : handle(h) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Releases the held keysyms in press order and then frees the handle; release results are
    // ignored here.
    ~State() {
        for (const auto& keysym : held) {
            xdo_send_keysequence_window_up(handle, CURRENTWINDOW, keysym.c_str(), delay);
        }
        xdo_free(handle);
    }

    // Each synthesis step holds the mutex for itself only.
    int press(const std::string& keysym) {
        std::lock_guard lock(mutex);
        const int rc = xdo_send_keysequence_window_down(handle, CURRENTWINDOW, keysym.c_str(), delay);
        // Only a successful press is recorded, so a failed press leaves nothing for the destructor
        // to release.
        if (rc == 0) held.push_back(keysym);
        return rc;
    }

    int release(const std::string& keysym) {
        std::lock_guard lock(mutex);
        const int rc = xdo_send_keysequence_window_up(handle, CURRENTWINDOW, keysym.c_str(), delay);
        // std::erase drops every entry equal to the keysym, so a key pressed twice is forgotten
        // after one successful release.
        if (rc == 0) std::erase(held, keysym);
        return rc;
    }

    int type_text(const std::string& text) {
        std::lock_guard lock(mutex);
        return xdo_enter_text_window(handle, CURRENTWINDOW, text.c_str(), delay);
    }

    int move(std::int32_t x, std::int32_t y) {
        std::lock_guard lock(mutex);
        return xdo_move_mouse(handle, x, y, 0);
    }

    int button(int number, bool down) {
        std::lock_guard lock(mutex);
        return down ? xdo_mouse_down(handle, CURRENTWINDOW, number) : xdo_mouse_up(handle, CURRENTWINDOW, number);
    }

    int click(int number) {
        std::lock_guard lock(mutex);
        return xdo_click_window(handle, CURRENTWINDOW, number);
    }
};

XdoInjector::XdoInjector(std::unique_ptr<State> state) : state_(std::move(state)) {}
XdoInjector::XdoInjector(XdoInjector&&) noexcept = default;
XdoInjector& XdoInjector::operator=(XdoInjector&&) noexcept = default;
XdoInjector::~XdoInjector() = default;

Result<XdoInjector> XdoInjector::create() {
    // A null display name makes libxdo open the display named by DISPLAY; the handle goes straight
    // into a State, whose destructor frees it from then on.
    xdo_t* handle = xdo_new(nullptr);
    if (handle == nullptr) {
        // libxdo only prints its reason; this is the same text.
        const char* display = std::getenv("DISPLAY");
        return error::fail(AppError::Input(fmt::format("Failed to create input synthesis: Can't open display: {}",
                                                       display != nullptr ? display : "(default)")));
    }
    return XdoInjector(std::make_unique<State>(handle));
}

namespace {

// Shared by MouseMove, MouseDown and MouseUp, so a button event reports a failed move with the
// same text as a plain move.
Result<void> move_pointer(auto& state, std::int32_t x, std::int32_t y) {
    const int rc = state.move(x, y);
    if (rc != 0) return error::fail(input_error("Mouse move failed: {}", "xdo_move_mouse", rc));
    return {};
}

// Wheel clicks for a delta: its magnitude capped at kMaxWheelClicks. E.g. -3 gives 3, 250 gives
// 100, INT32_MIN gives 2147483648 and then 100, and 0 gives 0.
std::uint32_t wheel_clicks(std::int32_t delta) {
    // In unsigned arithmetic, so that the magnitude of INT32_MIN is representable.
    const auto magnitude =
        delta < 0 ? std::uint32_t{0} - static_cast<std::uint32_t>(delta) : static_cast<std::uint32_t>(delta);
    return std::min(magnitude, kMaxWheelClicks);
}

}  // namespace

// Each alternative is chosen with if constexpr; the closing static_assert makes an unhandled
// alternative fail to compile.
Result<void> XdoInjector::inject(const InputEvent& event) {
    State& s = *state_;
    return std::visit(
        [&s, this](const auto& e) -> Result<void> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
                return move_pointer(s, e.x, e.y);
            } else if constexpr (std::is_same_v<T, InputEvent::MouseDown> || std::is_same_v<T, InputEvent::MouseUp>) {
                constexpr bool down = std::is_same_v<T, InputEvent::MouseDown>;
                // The button acts at the event's coordinates; a failed move returns before any
                // press or release.
                auto moved = move_pointer(s, e.x, e.y);
                if (!moved) return moved;
                const int rc = s.button(button_number(e.button), down);
                if (rc != 0) {
                    return error::fail(down ? input_error("Mouse down failed: {}", "xdo_mouse_down", rc)
                                            : input_error("Mouse up failed: {}", "xdo_mouse_up", rc));
                }
                return {};
            } else if constexpr (std::is_same_v<T, InputEvent::MouseWheel>) {
                // Positive deltas click button 4, zero and negative ones button 5; a zero delta
                // yields no clicks at all.
                const int number = e.delta > 0 ? 4 : 5;
                const std::uint32_t clicks = wheel_clicks(e.delta);
                // Each click is its own locked step, so the first failure stops the loop with the
                // earlier clicks already delivered.
                for (std::uint32_t i = 0; i < clicks; ++i) {
                    const int rc = s.click(number);
                    if (rc != 0) return error::fail(input_error("Scroll failed: {}", "xdo_click_window", rc));
                }
                return {};
            } else if constexpr (std::is_same_v<T, InputEvent::KeyDown>) {
                return key_down(e.key, e.modifiers);
            } else if constexpr (std::is_same_v<T, InputEvent::KeyUp>) {
                // Keys map_key does not know are never held down by key_down (a single ASCII
                // character is typed there as a whole keystroke), so their KeyUp succeeds without
                // doing anything.
                const auto keysym = map_key(e.key);
                if (!keysym) return {};
                const int rc = s.release(std::string(*keysym));
                if (rc != 0) {
                    return error::fail(input_error("Key up failed: {}", "xdo_send_keysequence_window_up", rc));
                }
                return {};
            } else {
                static_assert(std::is_same_v<T, InputEvent::ClipboardSet>);
                return clipboard_set(e.text);
            }
        },
        event.kind);
}

// Presses the requested modifiers in table order, then the key, then releases the modifiers in
// reverse; the key itself stays down until its KeyUp. E.g. ctrl and shift with an unmapped "c"
// send Control_L down, Shift_L down, type "c", Shift_L up, Control_L up.
Result<void> XdoInjector::key_down(const std::string& key, const Modifiers& modifiers) {
    State& s = *state_;
    // Modifiers this event pressed and has not yet released, in press order.
    std::vector<const Modifier*> pressed;
    // On a failure, no modifier of this event stays down on the display.
    const auto fail_releasing = [&](AppError error) -> Result<void> {
        // Release results are ignored: the error that triggered the unwind is the one reported.
        for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) s.release((*it)->keysym);
        return error::fail(std::move(error));
    };

    for (const Modifier& m : kModifiers) {
        if (!(modifiers.*m.member)) continue;
        const int rc = s.press(m.keysym);
        if (rc != 0) return fail_releasing(input_error(m.press_failure, "xdo_send_keysequence_window_down", rc));
        pressed.push_back(&m);
    }

    if (const auto keysym = map_key(key)) {
        const int rc = s.press(std::string(*keysym));
        if (rc != 0) return fail_releasing(input_error("Key down failed: {}", "xdo_send_keysequence_window_down", rc));
    } else if (key.size() == 1 && static_cast<unsigned char>(key[0]) < 0x80) {
        const int rc = s.type_text(key);
        if (rc != 0) return fail_releasing(input_error("Text input failed: {}", "xdo_enter_text_window", rc));
    }

    while (!pressed.empty()) {
        // Popping before the release keeps a modifier whose release failed out of fail_releasing's
        // loop, which then releases only those still down.
        const Modifier& m = *pressed.back();
        pressed.pop_back();
        const int rc = s.release(m.keysym);
        if (rc != 0) return fail_releasing(input_error(m.release_failure, "xdo_send_keysequence_window_up", rc));
    }
    return {};
}

Result<std::string> XdoInjector::clipboard_get() {
    // Each clipboard call opens its own X11Clipboard, apart from the libxdo handle and its mutex,
    // and drops it on return.
    auto clipboard = X11Clipboard::open();
    if (!clipboard) return error::fail(clipboard.error());
    return clipboard->get();
}

Result<void> XdoInjector::clipboard_set(std::string_view text) {
    auto clipboard = X11Clipboard::open();
    if (!clipboard) return error::fail(clipboard.error());
    return clipboard->set(std::string(text));
}

}  // namespace remote_desktop_core::input
