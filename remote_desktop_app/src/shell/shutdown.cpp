#include "shell/shutdown.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <utility>

namespace remote_desktop_app::shell {

namespace {

gboolean quit_on_signal(gpointer) {
    gtk_main_quit();
    // Kept: without a source GLib gives the signal its default action back,
    // and a second one would kill the program while its session ends.
    return G_SOURCE_CONTINUE;
}

}  // namespace

void quit_main_loop_on_signals() {
    g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
    g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
}

void end_live_session(const Dispatcher& dispatcher, std::chrono::milliseconds limit) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto args = remote_desktop_core::json::parse("{}");
    // No main context: the answer comes on the run time's thread, as the main loop has ended.
    commands::Call call{"disconnect", std::move(*args), commands::Responder("disconnect", [done](commands::Outcome) {
                            std::lock_guard lock(done->mutex);
                            done->done = true;
                            done->changed.notify_all();
                        })};
    if (!dispatcher(call)) return;
    std::unique_lock lock(done->mutex);
    done->changed.wait_for(lock, limit, [&] { return done->done; });
}

}  // namespace remote_desktop_app::shell
