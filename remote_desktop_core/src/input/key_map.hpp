#pragma once

#include <optional>
#include <string_view>

namespace remote_desktop_core::input {

// The X keysym name for a named key ("Enter", "ArrowLeft", "F5", ...), compared
// after lower-casing; none for any other text.
std::optional<std::string_view> map_key(std::string_view key);

}  // namespace remote_desktop_core::input
