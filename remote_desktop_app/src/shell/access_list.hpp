#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which of the window shell's own commands ("plugin:<group>|<command>") the
// window may call. The application's own commands are never looked up.
namespace remote_desktop_app::shell {

struct AccessEntry {
    enum class Origin { Local, Remote };
    Origin origin = Origin::Local;
    std::string remote_pattern;              // for Remote entries only
    std::vector<std::string> windows;        // window-label patterns
    std::vector<std::string> webviews;       // web-view-label patterns
    std::optional<std::uint64_t> scope;
};

struct Scope {};

struct AccessList {
    std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
    std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> global_scopes;
    bool check_app_commands = false;

    // The program's list: every granted command key, local pages, window "main".
    static AccessList build();

    // Whether a call of `key` from the window labelled `window` (web view
    // `webview`), on a local page or not, may go on to its group.
    bool allows(std::string_view key, std::string_view window, std::string_view webview, bool local) const;
};

// The granted keys, in byte order.
const std::vector<std::string_view>& granted_keys();

inline constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace remote_desktop_app::shell
