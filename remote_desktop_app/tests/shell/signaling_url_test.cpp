/*
 * Checks that signaling_url takes the environment's value only when it is set, non-empty and valid
 * UTF-8, and otherwise falls back to the built-in URL for the given host.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>

namespace remote_desktop_app::shell {
namespace {

TEST(SignalingUrl, TheEnvironmentsServerOnlyWhenItNamesOne) {
    const std::string built_in = "wss://signal.example/morvik/ws";
    const struct {
        const char* what;
        const char* value;
        std::string url;
    } cases[] = {
        {"unset", nullptr, built_in},
        {"empty", "", built_in},
        {"not UTF-8", "ws://\xff/morvik/ws", built_in},
        {"a server", "ws://127.0.0.1:8080/morvik/ws", "ws://127.0.0.1:8080/morvik/ws"},
    };
    for (const auto& c : cases) EXPECT_EQ(signaling_url(c.value, "signal.example"), c.url) << c.what;
}

}  // namespace
}  // namespace remote_desktop_app::shell
