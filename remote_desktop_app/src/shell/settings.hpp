#pragma once

#include <string_view>

// The application's fixed settings, built into the program.
namespace remote_desktop_app::shell::settings {

inline constexpr std::string_view kProductName = "kelvane-desktop";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = kProductName;
inline constexpr int kWindowWidth = 900;
inline constexpr int kWindowHeight = 600;

// The page's own origin: the embedded files and the command bridge.
inline constexpr std::string_view kScheme = "morvik";
inline constexpr std::string_view kOrigin = "morvik://localhost";
inline constexpr std::string_view kStartPage = "morvik://localhost/index.html";
inline constexpr std::string_view kBridgePrefix = "/__ipc/";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ws: wss: http: https:;";

}  // namespace remote_desktop_app::shell::settings
