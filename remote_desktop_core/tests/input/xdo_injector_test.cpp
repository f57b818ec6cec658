/*
 * Drives XdoInjector against a private Xvfb through the fixture. Each test injects events, then
 * calls seen(). seen() sends an Escape and returns what the observing client received before it,
 * as strings such as "button 1 down at 10,20". Pointer position and held keys are read straight
 * from the server. The last test needs no display and checks creation errors.
 */
#include "input/xdo_injector.hpp"

#include "support/env_guard.hpp"
#include "support/xvfb.hpp"
#include "xdo_fixture.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace remote_desktop_core;
using input::InputEvent;
using input::Modifiers;
using input::MouseButton;
using input::XdoInjector;
using test::Events;
using test::XdoInjectorTest;

// Pointer motion alone yields no key or button events. Moving to the position the pointer already
// has leaves it there.
TEST_F(XdoInjectorTest, MovesThePointerWhereverItWas) {
    inject({InputEvent::MouseMove{17, 700}});
    inject({InputEvent::MouseMove{640, 360}});
    EXPECT_EQ(seen(), Events{});
    EXPECT_EQ(observer_->pointer(), std::make_pair(640, 360));
    inject({InputEvent::MouseMove{640, 360}});
    // Called only to flush, so the move has been handled before the pointer is queried.
    seen();
    EXPECT_EQ(observer_->pointer(), std::make_pair(640, 360));
}

// Left, Middle and Right map to X buttons 1, 2 and 3. Each press and release lands at its own
// event's coordinates, even after the move to 300,300 in between.
TEST_F(XdoInjectorTest, PressesAndReleasesButtonsWhereTheEventSays) {
    inject({InputEvent::MouseDown{MouseButton::Left, 10, 20}});
    inject({InputEvent::MouseMove{300, 300}});
    inject({InputEvent::MouseUp{MouseButton::Left, 10, 20}});
    inject({InputEvent::MouseDown{MouseButton::Right, 30, 40}});
    inject({InputEvent::MouseUp{MouseButton::Right, 31, 41}});
    inject({InputEvent::MouseDown{MouseButton::Middle, 5, 6}});
    inject({InputEvent::MouseUp{MouseButton::Middle, 5, 6}});
    EXPECT_EQ(seen(), (Events{"button 1 down at 10,20", "button 1 up at 10,20", "button 3 down at 30,40",
                              "button 3 up at 31,41", "button 2 down at 5,6", "button 2 up at 5,6"}));
}

// A delta of 1 makes one button-4 click, 0 makes none, and -3 makes three button-5 clicks. Each
// click shows up as a down and an up.
TEST_F(XdoInjectorTest, WheelClicksButtonFourUpAndFiveDown) {
    inject({InputEvent::MouseMove{100, 100}});
    inject({InputEvent::MouseWheel{1}});
    inject({InputEvent::MouseWheel{0}});
    inject({InputEvent::MouseWheel{-3}});
    const std::string at = " at 100,100";
    EXPECT_EQ(seen(), (Events{"button 4 down" + at, "button 4 up" + at, "button 5 down" + at, "button 5 up" + at,
                              "button 5 down" + at, "button 5 up" + at, "button 5 down" + at, "button 5 up" + at}));
}

// A hostile delta makes at most 100 clicks; the magnitude of INT32_MIN is not
// representable as a 32-bit signed value and must not overflow.
TEST_F(XdoInjectorTest, WheelClicksAreCappedAtOneHundredEvenForTheSmallestDelta) {
    // 100 clicks make 200 events. The first 13 characters are "button N down".
    for (const auto& [delta, button] : {std::pair{INT32_MIN, 5}, std::pair{INT32_MAX, 4}}) {
        inject({InputEvent::MouseWheel{delta}});
        const auto events = seen();
        ASSERT_EQ(events.size(), 200u) << delta;
        EXPECT_EQ(events.front().substr(0, 13), "button " + std::to_string(button) + " down");
    }
}

// Modifiers go down in the order Ctrl, Alt, Shift, Super around the key and come up in reverse.
// KeyUp releases only the key, ignores its modifier flags, and matches names in any case ("TAB").
TEST_F(XdoInjectorTest, KeyDownPressesModifiersAroundTheKeyInOrder) {
    inject({InputEvent::KeyDown{"Enter", {true, false, false, false}}});
    EXPECT_EQ(seen(), (Events{"Control_L down", "Return down", "Control_L up"}));
    inject({InputEvent::KeyUp{"Enter", {true, false, false, false}}});
    EXPECT_EQ(seen(), Events{"Return up"});

    inject({InputEvent::KeyDown{"Tab", {true, true, true, true}}});
    inject({InputEvent::KeyUp{"TAB", {}}});
    EXPECT_EQ(seen(), (Events{"Control_L down", "Alt_L down", "Shift_L down", "Super_L down", "Tab down", "Super_L up",
                              "Shift_L up", "Alt_L up", "Control_L up", "Tab up"}));
}

// ArrowLeft is matched in any case and sent as Left. F13 and the KeyUp of Delete produce no
// observed event, yet both injections succeed. "Shift" with the Shift flag shows up as one Shift_L
// down and one Shift_L up.
TEST_F(XdoInjectorTest, NamedKeysInAnyCaseAndUnknownNames) {
    for (const char* name : {"ArrowLeft", "arrowleft", "ARROWLEFT"}) {
        inject({InputEvent::KeyDown{name, {}}});
        inject({InputEvent::KeyUp{name, {}}});
    }
    inject({InputEvent::KeyDown{"F12", {}}});
    inject({InputEvent::KeyUp{"F12", {}}});
    inject({InputEvent::KeyDown{"F13", {}}});
    inject({InputEvent::KeyUp{"F13", {}}});
    inject({InputEvent::KeyDown{"Shift", {false, false, true, false}}});
    // In the table but never pressed: the release is sent and succeeds.
    inject({InputEvent::KeyUp{"Delete", {}}});
    EXPECT_EQ(seen(), (Events{"Left down", "Left up", "Left down", "Left up", "Left down", "Left up", "F12 down",
                              "F12 up", "Shift_L down", "Shift_L up"}));
}

// A single ASCII character is typed whole (down and up) at KeyDown, so its KeyUp adds nothing. A
// space arrives as the keysym "space". "ж" and "ab" type nothing, but the Alt flag is still
// pressed and released.
TEST_F(XdoInjectorTest, SingleAsciiCharactersAreTypedOthersAreNot) {
    inject({InputEvent::KeyDown{"a", {false, false, true, false}}});
    inject({InputEvent::KeyUp{"a", {false, false, true, false}}});
    EXPECT_EQ(seen(), (Events{"Shift_L down", "a down", "a up", "Shift_L up"}));

    inject({InputEvent::KeyDown{" ", {}}});
    EXPECT_EQ(seen(), (Events{"space down", "space up"}));

    inject({InputEvent::KeyDown{"ж", {}}});
    inject({InputEvent::KeyDown{"ж", {false, true, false, false}}});
    inject({InputEvent::KeyDown{"ab", {}}});
    EXPECT_EQ(seen(), (Events{"Alt_L down", "Alt_L up"}));
}

// Named keys stay down after KeyDown, unlike typed characters.
TEST_F(XdoInjectorTest, DestroyingTheInjectorReleasesHeldKeys) {
    inject({InputEvent::KeyDown{"Tab", {}}});
    inject({InputEvent::KeyDown{"ArrowUp", {true, false, false, false}}});
    EXPECT_EQ(seen(), (Events{"Tab down", "Control_L down", "Up down", "Control_L up"}));
    EXPECT_TRUE(observer_->keysym_down("Tab"));
    // Closing the injector's connection waits until the server has handled its requests.
    injector_.reset();
    EXPECT_FALSE(observer_->keysym_down("Tab"));
    EXPECT_FALSE(observer_->keysym_down("Up"));
    // seen() needs an injector to send its Escape marker. The releases made at destruction come
    // out ahead of that marker.
    auto next = XdoInjector::create();
    ASSERT_TRUE(next);
    injector_ = std::make_unique<XdoInjector>(std::move(*next));
    EXPECT_EQ(seen(), (Events{"Tab up", "Up up"}));
}

// EnvGuard restores the environment afterwards. With no DISPLAY the error names "(default)". A
// display number with no server behind it fails with that name.
TEST(XdoInjectorCreate, FailsWithInputErrorWithoutADisplay) {
    test::EnvGuard env;
    env.unset("DISPLAY");
    auto none = XdoInjector::create();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), AppError::Kind::Input);
    EXPECT_EQ(none.error().to_string(), "Input error: Failed to create input synthesis: Can't open display: (default)");

    env.set("DISPLAY", ":65000");
    auto unreachable = XdoInjector::create();
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().to_string(), "Input error: Failed to create input synthesis: Can't open display: :65000");
}

}  // namespace
