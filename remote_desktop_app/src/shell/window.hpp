#pragma once

#include "shell/bridge.hpp"
#include "shell/context.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace remote_desktop_app::shell {

// The window "main" and its one web view.
struct MainWindow {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

// On the GTK main thread, after gtk_init: builds the window "main" (title,
// size, icon) with one web view on a web context of its own, whose scheme
// serves `context`'s files and the command bridge to `dispatcher`; then
// loads the page. Navigation away from our origin and new windows are
// refused, permission requests denied. `context` must outlive the window.
MainWindow open_main_window(const AppContext& context, Dispatcher dispatcher);

// Whether `uri` is on our origin ("morvik://localhost/...").
bool is_own_page(const char* uri);

}  // namespace remote_desktop_app::shell
