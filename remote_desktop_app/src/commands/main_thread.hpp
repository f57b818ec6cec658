#pragma once

#include <functional>

// GLib's main context, without pulling GLib's headers into every command.
using GMainContext = struct _GMainContext;

namespace remote_desktop_app::commands {

// Runs `run` on the thread that iterates `context` (the GTK main thread),
// always later from a source of its own: never inline on the caller, even
// when no thread holds the context at that moment (an invoke would run it
// here then). `run` is dropped unrun if the context is freed first.
void post_to_main(GMainContext* context, std::move_only_function<void()> run);

}  // namespace remote_desktop_app::commands
