#pragma once

#include "shell/access_list.hpp"
#include "shell/embedded_files.hpp"
#include "shell/page_files.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace remote_desktop_app::shell {

inline constexpr int kIconSize = 32;

// What the window shell starts from: the decoded page, the policy header of
// index.html, the access list and the window icon.
struct AppContext {
    PageFiles files;
    std::string content_security_policy;
    AccessList access;
    std::span<const unsigned char> icon_rgba;  // kIconSize x kIconSize, rows top to bottom
};

// From the tables built into the program.
std::expected<AppContext, std::string> create_context();
std::expected<AppContext, std::string> create_context(std::span<const EmbeddedFile> files, std::string_view script_hash);

// The embedded window icon (4,096 bytes of RGBA).
std::span<const unsigned char> window_icon_rgba();

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits
// for it; returns 0, or the error number when the thread cannot start.
int run_on_thread(std::size_t stack_size, const char* name, const std::function<void()>& work);

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The signaling server: SIGNALING_URL's `value` when it is set to some UTF-8
// text; unset, empty or unreadable, the built-in wss server on `default_host`.
std::string signaling_url(const char* value, std::string_view default_host);

}  // namespace remote_desktop_app::shell
