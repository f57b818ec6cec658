/*
 * Posts a callable to a GLib main context by boxing it on the heap as the data of a one-shot idle
 * source. run_posted calls it once and removes the source, and free_posted deletes the box
 * whenever the source is destroyed.
 */
#include "commands/main_thread.hpp"

#include <glib.h>

#include <utility>

namespace remote_desktop_app::commands {

namespace {

using Run = std::move_only_function<void()>;

gboolean run_posted(gpointer data) {
    (*static_cast<Run*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Run*>(data); }

}  // namespace

void post_to_main(GMainContext* context, std::move_only_function<void()> run) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Run(std::move(run)), free_posted);
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace remote_desktop_app::commands
