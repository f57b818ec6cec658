#pragma once

#include <string>

namespace remote_desktop_core::test {

// Moves the calling thread (and every thread made later) into a new network
// namespace whose only interface is loopback, and brings it up. Call before
// any thread exists. Returns what failed, or the empty text.
std::string enter_private_network();

// Takes the namespace's loopback down (every link on it stalls) or up again.
// Returns what failed, or the empty text.
std::string set_loopback(bool up);

}  // namespace remote_desktop_core::test
