#pragma once

#include "shell/bridge.hpp"

#include <chrono>

// How the program ends: a partner that would otherwise see a frozen picture
// until its link check gives up (over 20 s) learns at once that the session
// is over.
namespace remote_desktop_app::shell {

// All the time the end of a live session may take before the process exits.
inline constexpr std::chrono::milliseconds kSessionEndLimit{1000};

// SIGTERM and SIGINT end the main loop as closing the last window does
// (main thread, before the loop runs).
void quit_main_loop_on_signals();

// Ends the live session, if any, the way the page's "disconnect" does: the
// channel is closed first, so the partner learns of it. Returns once that is
// done or after `limit`, whichever comes first; never needs the main loop.
void end_live_session(const Dispatcher& dispatcher, std::chrono::milliseconds limit = kSessionEndLimit);

}  // namespace remote_desktop_app::shell
