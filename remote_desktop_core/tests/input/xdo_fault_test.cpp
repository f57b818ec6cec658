// Failures of single libxdo calls, made by interposing them: a definition in
// the test program takes precedence over libxdo's own and forwards to it
// unless a failure was asked for. libxdo on a live display hardly ever fails.
#include "xdo_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <dlfcn.h>

extern "C" {
#include <xdo.h>
}

namespace fault {
// Each field arms one failure for the interposed definitions below. The two strings are compared
// with the keys argument, so only a press or release of exactly that keysym fails. They are
// cleared on that match, so one arming gives one failure.
std::string press;    // the next press of this keysym fails
std::string release;  // the next release of this keysym fails
bool text = false;
bool move = false;
bool button = false;
// Counts down on each forwarded click. At 0 the next click fails and the counter goes back to -1.
// Example: 2 lets two clicks through and fails the third.
int clicks_left = -1;  // clicks that still succeed; -1: all
}  // namespace fault

namespace {

// RTLD_NEXT finds the next definition of name after this program in lookup order, which is
// libxdo's own. Each wrapper keeps the result in a function-local static, so the lookup runs once
// per function.
template <class Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Fires only on an exact match of the armed keysym. Clearing it makes the failure one-shot, so the
// next press or release of the same key goes through.
bool take(std::string& armed, const char* keysym) {
    if (armed != keysym) return false;
    armed.clear();
    return true;
}

// Returns the armed value and disarms it in one step.
bool take(bool& armed) { return std::exchange(armed, false); }

}  // namespace

// Returning 1 without calling libxdo is the failure; the expected error texts quote it as
// "returned 1". __func__ hands this function's own name to dlsym.
extern "C" int xdo_send_keysequence_window_down(const xdo_t* xdo, Window w, const char* keys, useconds_t delay) {
    static const auto f = real<int (*)(const xdo_t*, Window, const char*, useconds_t)>(__func__);
    return take(fault::press, keys) ? 1 : f(xdo, w, keys, delay);
}

extern "C" int xdo_send_keysequence_window_up(const xdo_t* xdo, Window w, const char* keys, useconds_t delay) {
    static const auto f = real<int (*)(const xdo_t*, Window, const char*, useconds_t)>(__func__);
    return take(fault::release, keys) ? 1 : f(xdo, w, keys, delay);
}

extern "C" int xdo_enter_text_window(const xdo_t* xdo, Window w, const char* text, useconds_t delay) {
    static const auto f = real<int (*)(const xdo_t*, Window, const char*, useconds_t)>(__func__);
    return take(fault::text) ? 1 : f(xdo, w, text, delay);
}

extern "C" int xdo_move_mouse(const xdo_t* xdo, int x, int y, int screen) {
    static const auto f = real<int (*)(const xdo_t*, int, int, int)>(__func__);
    return take(fault::move) ? 1 : f(xdo, x, y, screen);
}

extern "C" int xdo_mouse_down(const xdo_t* xdo, Window w, int button) {
    static const auto f = real<int (*)(const xdo_t*, Window, int)>(__func__);
    return take(fault::button) ? 1 : f(xdo, w, button);
}

// Unlike the others, this fails on a count rather than on a flag, so a scroll can fail partway
// through its clicks.
extern "C" int xdo_click_window(const xdo_t* xdo, Window w, int button) {
    static const auto f = real<int (*)(const xdo_t*, Window, int)>(__func__);
    if (fault::clicks_left == 0) {
        fault::clicks_left = -1;
        return 1;
    }
    if (fault::clicks_left > 0) --fault::clicks_left;
    return f(xdo, w, button);
}

namespace {

using namespace remote_desktop_core;
using input::InputEvent;
using input::Modifiers;
using test::Events;
using test::XdoInjectorTest;

// When a step of a KeyDown fails, the modifiers that the event pressed are
// released before the error is returned, so none stays down on the host.
TEST_F(XdoInjectorTest, FailedKeyDownReleasesTheModifiersItPressed) {
    // armed picks the press or the release fault, and events is what the observer must see. The
    // modifier flags are ordered Ctrl, Alt, Shift, Super. In "modifier press", Shift_L fails after
    // Control_L went down, so only Control_L is released. In "modifier release", Alt_L's release
    // fails, yet Control_L is still released after it.
    const struct {
        const char* name;
        std::string* armed;
        const char* keysym;
        InputEvent event;
        std::string error;
        Events events;
    } cases[] = {
        {"key press", &fault::press, "Return", {InputEvent::KeyDown{"Enter", {true, true, false, false}}},
         "Input error: Key down failed: xdo_send_keysequence_window_down returned 1",
         {"Control_L down", "Alt_L down", "Alt_L up", "Control_L up"}},
        {"modifier press", &fault::press, "Shift_L", {InputEvent::KeyDown{"Tab", {true, false, true, true}}},
         "Input error: Failed to press Shift: xdo_send_keysequence_window_down returned 1",
         {"Control_L down", "Control_L up"}},
        {"first modifier press", &fault::press, "Control_L", {InputEvent::KeyDown{"Tab", {true, false, false, false}}},
         "Input error: Failed to press Ctrl: xdo_send_keysequence_window_down returned 1", {}},
        {"modifier release", &fault::release, "Alt_L", {InputEvent::KeyDown{"a", {true, true, true, false}}},
         "Input error: Failed to release Alt: xdo_send_keysequence_window_up returned 1",
         {"Control_L down", "Alt_L down", "Shift_L down", "a down", "a up", "Shift_L up", "Control_L up"}},
    };
    // seen() drains the observer after each case, so every case is checked against its own events
    // only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *c.armed = c.keysym;
        const auto r = injector_->inject(c.event);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_EQ(seen(), c.events);
    }
    // The Alt_L whose release failed is still held; destruction releases it.
    EXPECT_TRUE(observer_->keysym_down("Alt_L"));
    // Destroying the injector closes its connection, and the held Alt_L is released as part of
    // that.
    injector_.reset();
    EXPECT_FALSE(observer_->keysym_down("Alt_L"));
}

// The Super flag with "a": the typing step fails, so no "a" appears, but Super_L is still pressed
// and released.
TEST_F(XdoInjectorTest, FailedTextInputReleasesTheModifiers) {
    fault::text = true;
    const auto r = injector_->inject({InputEvent::KeyDown{"a", {false, false, false, true}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Input error: Text input failed: xdo_enter_text_window returned 1");
    EXPECT_EQ(seen(), (Events{"Super_L down", "Super_L up"}));
}

// Trace: the Left MouseDown fails at its move, so the pointer stays at 50,60 and no button is
// sent. The Right MouseDown then moves to 10,20 and fails at the button. The wheel of -5 makes two
// clicks at 10,20 and fails on the third.
TEST_F(XdoInjectorTest, FirstFailedStepEndsTheEvent) {
    inject({InputEvent::MouseMove{50, 60}});
    fault::move = true;
    auto r = injector_->inject({InputEvent::MouseDown{input::MouseButton::Left, 10, 20}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Input error: Mouse move failed: xdo_move_mouse returned 1");

    // Arming takes effect on the next call of that function only.
    fault::button = true;
    r = injector_->inject({InputEvent::MouseDown{input::MouseButton::Right, 10, 20}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Input error: Mouse down failed: xdo_mouse_down returned 1");

    fault::clicks_left = 2;
    r = injector_->inject({InputEvent::MouseWheel{-5}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Input error: Scroll failed: xdo_click_window returned 1");

    EXPECT_EQ(seen(), (Events{"button 5 down at 10,20", "button 5 up at 10,20", "button 5 down at 10,20",
                              "button 5 up at 10,20"}));
    EXPECT_EQ(observer_->pointer(), std::make_pair(10, 20));
}

}  // namespace
