/*
 * Builds the main GTK window around one WebKit view and serves the page through a private URI
 * scheme. on_scheme_request sends POSTs to the command queue, guarded by StandbyChoice, and
 * answers GET or HEAD from the decoded files; other methods are refused. Signal handlers block new
 * windows, navigation off the origin and permission requests, and strip navigation items from the
 * context menu. When the web process dies, the handler marks the reload and loads the start page
 * again. One SchemeServer per window holds this state and is owned by the web context's scheme
 * registration.
 */
#include "shell/window.hpp"

#include "log/log.hpp"
#include "shell/call_queue.hpp"
#include "shell/settings.hpp"
#include "shell/standby_choice.hpp"

#include <libsoup/soup.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace remote_desktop_app::shell {

namespace {

constexpr remote_desktop_core::log::Module kLog{"remote_desktop_app::shell"};

// Members are built in declaration order, so standby must stay declared before calls, whose
// initializer uses standby.guard.
struct SchemeServer {
    SchemeServer(const AppContext& c, Dispatcher dispatcher)
        : context(&c), calls(standby.guard(std::move(dispatcher)), c.access) {}

    const AppContext* context;
    StandbyChoice standby;
    CallQueue calls;
    // Set by open_main_window right after the view exists and before any page load, so request
    // checks compare against it.
    WebKitWebView* view = nullptr;
};

using RequestRef = std::shared_ptr<WebKitURISchemeRequest>;

// Takes a GObject reference so the request survives until an asynchronous command answer arrives.
// The last RequestRef copy drops that reference.
RequestRef hold(WebKitURISchemeRequest* request) {
    return RequestRef(static_cast<WebKitURISchemeRequest*>(g_object_ref(request)), [](WebKitURISchemeRequest* r) {
        g_object_unref(r);
    });
}

// The body moves into a heap vector that the GBytes owns and frees through its free function.
// After the hand-over only the response's own references keep the data alive.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            std::vector<std::uint8_t> body, const std::string* policy = nullptr) {
    // Read before the body is moved out below.
    const auto size = static_cast<gint64>(body.size());
    auto* owned = new std::vector<std::uint8_t>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                               owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // The page reads Content-Type only from the header set.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // Only the start document, index.html, receives the policy header. serve_file passes null for
    // every other file.
    if (policy != nullptr) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view text) {
    finish(request, status, "text/plain; charset=utf-8", std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Both conditions must hold: the request comes from this window's view, and that view currently
// shows a page on our origin.
bool from_our_page(const SchemeServer& server, WebKitURISchemeRequest* request) {
    if (webkit_uri_scheme_request_get_web_view(request) != server.view) return false;
    return is_own_page(webkit_web_view_get_uri(server.view));
}

// Foreign callers get a 403 at once. Otherwise the answer is finished later through the held
// request, with the default main context handed to the Responder.
void serve_call(SchemeServer& server, WebKitURISchemeRequest* request, std::string name) {
    if (!from_our_page(server, request)) {
        finish_text(request, 403, "Command " + name + " refused: the caller is not our page");
        return;
    }
    RequestRef held = hold(request);
    commands::Responder responder(
        name,
        [held](commands::Outcome outcome) {
            auto reply = to_reply(std::move(outcome));
            finish(held.get(), reply.status, reply.content_type, std::move(reply.body));
        },
        g_main_context_default());
    // The request body and the answer channel go to the call queue, which dispatches through the
    // stand-by guard.
    server.calls.submit(std::move(name), webkit_uri_scheme_request_get_http_body(request), std::move(responder));
}

void serve_file(SchemeServer& server, WebKitURISchemeRequest* request, const char* path) {
    const auto found = server.context->files.find(std::string_view(path));
    if (found == server.context->files.end()) {
        finish_text(request, 404, "Not found");
        return;
    }
    const bool page = std::strcmp(path, "/index.html") == 0;
    // bytes is a const member passed to a by-value parameter, so each response copies the file and
    // the stored page is never moved out.
    finish(request, 200, found->second.mime_type, found->second.bytes,
           page ? &server.context->content_security_policy : nullptr);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& server = *static_cast<SchemeServer*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A missing path is treated as "/", which is served only if a file has that exact key.
    if (path == nullptr) path = "/";
    const bool post = method != nullptr && std::strcmp(method, "POST") == 0;
    if (post) {
        auto name = command_name(path);
        if (!name) {
            finish_text(request, 404, "Not found");
            return;
        }
        serve_call(server, request, std::move(*name));
        return;
    }
    // A null method skips this check and is served as a file, like GET.
    if (method != nullptr && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        finish_text(request, 405, "Method not allowed");
        return;
    }
    serve_file(server, request, path);
}

// Returning FALSE leaves every other decision, and every same-origin navigation, to WebKit's
// default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!is_own_page(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// Returning null means no new view is ever created for window.open or similar requests.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Page navigation would rebuild the page, and its creation switches stand-by
// on; editing and copying stay.
bool navigates(WebKitContextMenuItem* item) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            return true;
        default:
            return false;
    }
}

// Example: Back, separator, Copy, separator, separator, Reload. Back and Reload go as navigation,
// the leading separator and the doubled one go, and the trailing separator goes below, leaving
// only Copy. TRUE suppresses the menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    bool separator_last = true;  // none at the top, none twice in a row
    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr;) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        // Moved on before the item may be removed from the menu.
        it = it->next;
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (navigates(item) || (separator && separator_last)) {
            webkit_context_menu_remove(menu, item);
        } else {
            separator_last = separator;
        }
    }
    WebKitContextMenuItem* last = webkit_context_menu_last(menu);
    if (last != nullptr && webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
    // Nothing left: no menu at all.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// A dead web process leaves the window blank while sessions go on: the page
// comes back, with stand-by as the user left it.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    // A termination the program requested is left alone; only crashes and memory-limit kills
    // reload.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "превысил предел памяти" : "упал";
    kLog.warn("Процесс страницы {}, загружаем страницу заново", why);
    // Marked before the load so that the new page's first go_online is checked against the user's
    // last choice.
    static_cast<SchemeServer*>(data)->standby.page_reloaded();
    const std::string start(settings::kStartPage);
    webkit_web_view_load_uri(view, start.c_str());
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// The pixbuf wraps the bytes without copying and has no free function, so the icon data must
// outlive the window. Rows are 32 × 4 = 128 bytes, 4,096 bytes in all.
void set_icon(GtkWindow* window, std::span<const unsigned char> rgba) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                               kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
}

}  // namespace

bool is_own_page(const char* uri) {
    if (uri == nullptr) return false;
    const std::string_view u(uri);
    return u.starts_with(settings::kOrigin) && u.size() > settings::kOrigin.size() &&
           u[settings::kOrigin.size()] == '/';
}

// The web context frees the SchemeServer through the scheme's destroy callback. The view keeps the
// context alive after the local reference is dropped at the unref below. The page is loaded before
// the window is shown.
MainWindow open_main_window(const AppContext& context, Dispatcher dispatcher) {
    // Nothing the page does is kept on disk.
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    auto* server = new SchemeServer(context, std::move(dispatcher));
    const std::string scheme(settings::kScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, server,
                                           [](gpointer p) { delete static_cast<SchemeServer*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                          scheme.c_str());

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
    g_object_unref(web_context);
    server->view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), server);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    const std::string title(settings::kWindowTitle);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_default_size(window, settings::kWindowWidth, settings::kWindowHeight);
    const std::string label(settings::kWindowLabel);
    gtk_window_set_role(window, label.c_str());
    set_icon(window, context.icon_rgba);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    const std::string start(settings::kStartPage);
    webkit_web_view_load_uri(view, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    return {window, view};
}

}  // namespace remote_desktop_app::shell
