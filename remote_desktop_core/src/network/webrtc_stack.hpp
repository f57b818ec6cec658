#pragma once

#include "error/app_error.hpp"

#include <optional>
#include <string>

namespace remote_desktop_core::network {

// Initialises GStreamer once and checks that every element webrtcbin needs is
// installed; a missing one makes webrtcbin hang instead of failing. The
// answer is kept: later calls return the first one. The error text names the
// missing elements.
std::expected<void, std::string> ensure_webrtc_stack();

namespace testing {
// Test hook: every peer connection created afterwards gathers host candidates
// only on this address (for tests inside a private network namespace, where
// libnice would otherwise find no address: it never gathers loopback ones).
void set_local_address(std::optional<std::string> address);
std::optional<std::string> local_address();
}  // namespace testing

}  // namespace remote_desktop_core::network
