// create_capturer in an X11 session: the shared-memory capturer of DISPLAY.
#include "capture/capturer_choice.hpp"
#include "capture/x11_capturer.hpp"
#include "log/test_sink.hpp"
#include "support/env_guard.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

namespace remote_desktop_core::capture {
namespace {

// With WAYLAND_DISPLAY unset and a session type of "wayland" plus a trailing blank,
// create_capturer still yields the X11 capturer of Xvfb's 640x480 screen.
TEST(CreateCapturerX11, SessionTypeWithTrailingBlankGivesTheX11Capturer) {
    test::Xvfb xvfb;
    test::EnvGuard env;
    env.unset("WAYLAND_DISPLAY");
    env.set("XDG_SESSION_TYPE", "wayland ");
    log::TestSink sink;
    auto capturer = create_capturer();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    ASSERT_NE(dynamic_cast<X11Capturer*>(capturer->get()), nullptr);
    EXPECT_EQ((*capturer)->width(), 640u);
    EXPECT_EQ((*capturer)->height(), 480u);
    // Exactly one info message is expected, which is the X11 choice.
    EXPECT_EQ(sink.messages(log::Level::Info), std::vector<std::string>{"Сессия X11 — захват через XSHM"});
}

}  // namespace
}  // namespace remote_desktop_core::capture
