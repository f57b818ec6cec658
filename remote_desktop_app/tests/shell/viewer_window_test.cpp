// The viewer's real window, page, bridge and next_frame command under Xvfb,
// with one picture held as if the partner's screen stood still: the window
// grows, and the page shows that same picture at the new size.
#include "call_support.hpp"
#include "page_driver.hpp"

#include "commands/dispatcher.hpp"
#include "connection/remote_session.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "stream/latest_frame.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace remote_desktop_app::shell {
namespace {

namespace core = remote_desktop_core;
using namespace std::chrono_literals;

// The partner's screen: wider than any window here, so its picture always
// fills the width of the area it is shown in.
constexpr std::uint32_t kScreenWidth = 1600;
constexpr std::uint32_t kScreenHeight = 600;

core::decode::DecodedFrame magenta_screen() {
    std::vector<std::uint8_t> rgba(std::size_t{kScreenWidth} * kScreenHeight * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 255;
        rgba[i + 2] = 255;
        rgba[i + 3] = 255;
    }
    return {std::move(rgba), 0, kScreenWidth, kScreenHeight};
}

// {canvas width, canvas height, area width} as the page has them.
std::vector<int> shown(test::PageDriver& page) {
    const auto text = page.run(R"JS(
      const canvas = document.querySelector('.video-container canvas');
      if (!canvas) return [0, 0, 0];
      return [canvas.width, canvas.height, canvas.parentElement.clientWidth];)JS");
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array()) return {};
    return json.get<std::vector<int>>();
}

TEST(ViewerWindow, AGrownWindowShowsTheHeldPictureAtItsNewSize) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    core::test::Xvfb x("1280x800x24");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto context = create_context();
    ASSERT_TRUE(context.has_value()) << context.error();

    test::StateFixture fixture;
    core::stream::LatestFrame latest;
    latest.put(magenta_screen());
    {
        core::connection::RemoteSession session;
        session.latest.emplace(latest);
        fixture.state->live->exchange(
            std::make_shared<core::runtime::AsyncMutex<core::connection::RemoteSession>>(std::move(session)));
    }
    // The session itself is the one thing not real here: there is no partner.
    auto state = fixture.state;
    test::PageDriver page(*context, [state](commands::Call& call) {
        if (call.name == "start_viewing") {
            call.responder.answer(commands::Value(nlohmann::json("Viewing")));
            return true;
        }
        return commands::dispatch(state, call);
    });
    ASSERT_TRUE(page.wait_loaded());

    ASSERT_EQ(page.run(R"JS(
      const type = (selector, value) => {
        const field = document.querySelector(selector);
        field.value = value;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      };
      for (let i = 0; i < 100 && !document.querySelector('#peer-id'); i++) await new Promise((r) => setTimeout(r, 50));
      type('#peer-id', '123-456-789');
      type('#peer-password', 'pw');
      await new Promise((r) => setTimeout(r, 50));
      document.querySelector('.connect-to .connect-btn').click();
      return true;)JS"),
              "true");

    const auto fits = [&](int width) {
        const auto now = shown(page);
        return now.size() == 3 && now[0] == width && now[2] == width;
    };
    ASSERT_TRUE(page.pump_until([&] { return fits(900); }, 30s)) << nlohmann::json(shown(page)).dump();
    EXPECT_NEAR(shown(page)[1], 900.0 * kScreenHeight / kScreenWidth, 1.0);

    gtk_window_resize(page.window.window, 1000, 680);
    EXPECT_TRUE(page.pump_until([&] { return fits(1000); }, 10s)) << nlohmann::json(shown(page)).dump();
    EXPECT_NEAR(shown(page)[1], 1000.0 * kScreenHeight / kScreenWidth, 1.0);
    EXPECT_EQ(latest.seq(), 1u) << "a newer picture was stored";

    const std::string shot = std::string(RDA_SCREENSHOTS) + "/viewer-grown.png";
    const std::string command = "mkdir -p " + std::string(RDA_SCREENSHOTS) + " && DISPLAY=" + x.display() +
                                " import -window root " + shot;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace remote_desktop_app::shell
