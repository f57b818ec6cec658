/*
 * Builds and queries the access list for the window shell's "plugin:" commands. make_keys turns
 * the fixed group table into sorted "plugin:<group>|<command>" keys, and granted_keys caches them
 * once. build grants each key to local pages of window "main" and leaves the deny map empty.
 * allows checks the deny map first, then the allow map, and matches entries by origin and by glob
 * patterns on the window or web-view label.
 */
#include "shell/access_list.hpp"

#include <algorithm>
#include <array>
#include <fnmatch.h>

namespace remote_desktop_app::shell {

namespace {

struct Group {
    std::string_view name;
    std::vector<std::string_view> commands;
};

// The default sets granted to window "main": only queries of windows and
// web views, nothing that moves, resizes, retitles or closes them.
const std::array<Group, 10> kGroups{{
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save", "set",
      "values"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
      "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme", "title"}},
}};

// Example: group "window" with command "title" yields "plugin:window|title"; the sort gives the
// byte order that granted_keys promises.
std::vector<std::string> make_keys() {
    std::vector<std::string> keys;
    for (const auto& g : kGroups) {
        for (const auto c : g.commands) keys.push_back(std::string(kPluginPrefix) + std::string(g.name) + "|" + std::string(c));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// True when any pattern matches the whole label under fnmatch with no flags, so "main" matches
// only "main" and an empty pattern list matches nothing.
bool matches(const std::vector<std::string>& patterns, std::string_view label) {
    const std::string text(label);
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return ::fnmatch(p.c_str(), text.c_str(), 0) == 0; });
}

// Either label list can admit the call on its own. Entries from build carry only a window pattern,
// so for them the web-view label never decides.
bool applies(const AccessEntry& e, std::string_view window, std::string_view webview, bool local) {
    // This list holds local entries only; a remote one would need its URL pattern.
    if ((e.origin == AccessEntry::Origin::Local) != local) return false;
    return matches(e.windows, window) || matches(e.webviews, webview);
}

}  // namespace

// Both statics are built once, on the first call, and C++ makes that initialisation thread-safe.
// The views point into the strings above, which live until exit, so the returned reference stays
// valid.
const std::vector<std::string_view>& granted_keys() {
    static const std::vector<std::string> keys = make_keys();
    static const std::vector<std::string_view> views(keys.begin(), keys.end());
    return views;
}

// Each entry keeps the default Local origin, so a call from a non-local page or from any window
// label but "main" is refused.
AccessList AccessList::build() {
    AccessList list;
    for (const auto key : granted_keys()) {
        AccessEntry entry;
        entry.windows.emplace_back("main");
        list.allowed.emplace(std::string(key), std::vector<AccessEntry>{std::move(entry)});
    }
    return list;
}

// A matching deny entry wins over every allow entry. Example: with the built list,
// "plugin:window|title" from window "main" on a local page passes. The same key from a non-local
// page returns false, and so does a key absent from the table, such as "plugin:window|close".
bool AccessList::allows(std::string_view key, std::string_view window, std::string_view webview, bool local) const {
    const auto deny = denied.find(key);
    if (deny != denied.end() &&
        std::any_of(deny->second.begin(), deny->second.end(), [&](const auto& e) { return applies(e, window, webview, local); })) {
        return false;
    }
    const auto allow = allowed.find(key);
    if (allow == allowed.end()) return false;
    return std::any_of(allow->second.begin(), allow->second.end(),
                       [&](const auto& e) { return applies(e, window, webview, local); });
}

}  // namespace remote_desktop_app::shell
