#pragma once

#include "shell/bridge.hpp"

#include <atomic>
#include <memory>
#include <string_view>

// A page loaded again after its web process died calls go_online at creation
// like any fresh page; the native side keeps what the user last chose, so
// that call cannot switch stand-by back on after the user switched it off.
namespace remote_desktop_app::shell {

inline constexpr std::string_view kStandbyLeftOff = "Режим ожидания оставлен выключенным, как его оставил пользователь";

class StandbyChoice {
public:
    // Passes every call to `inner`, noting each go_online and go_offline that
    // succeeds; after page_reloaded() the first go_online is answered with
    // kStandbyLeftOff, untouched, when the user's last choice was off.
    Dispatcher guard(Dispatcher inner) const;
    // The page is being loaded again for the user (main thread).
    void page_reloaded() const;

private:
    struct State {
        std::atomic<bool> wanted{true};  // the page switches stand-by on at its first creation
        std::atomic<bool> reloaded{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace remote_desktop_app::shell
