/*
 * Drives a real main window from the GTK main thread in tests: it opens the window with a caller's
 * dispatcher and runs page JavaScript through WebKit's async-function call. Every wait goes
 * through iterate_until, which spins the default main context until a condition holds or a time
 * limit passes. The page, its callbacks and the bridge only make progress while one of these
 * methods runs. run() keeps a RunState on its stack that on_js_done fills, so it must not return
 * before the callback has fired. kCallScript defines call(), which posts a body to the bridge and
 * summarizes the reply.
 */
#include "page_driver.hpp"

#include <utility>

namespace remote_desktop_app::test {

namespace {

// Shared between run() and on_js_done: the callback sets result first and done last, and run()
// reads result only once done is true.
struct RunState {
    bool done = false;
    std::string result;
};

void on_js_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<RunState*>(data);
    GError* error = nullptr;
    // A null value means the script threw or the call failed; the error message, or "unknown" when
    // none came, becomes the result.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
        state->result = std::string("error: ") + (error ? error->message : "unknown");
        if (error) g_error_free(error);
    } else {
        // A null JSON string is reported as the text undefined.
        char* json = jsc_value_to_json(value, 0);
        state->result = json ? json : "undefined";
        g_free(json);
        g_object_unref(value);
    }
    state->done = true;
}

template <class Done>
bool iterate_until(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // An idle pass sleeps 200 µs instead of spinning.
        g_main_context_iteration(nullptr, FALSE) || (g_usleep(200), true);
    }
    return true;
}

}  // namespace

const char kCallScript[] = R"JS(
async function call(name, body) {
  const r = await fetch('/__ipc/' + encodeURIComponent(name), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body, cache: 'no-store' });
  const out = { status: r.status, type: r.headers.get('Content-Type'), cache: r.headers.get('Cache-Control') };
  if ((out.type || '').startsWith('application/octet-stream')) {
    const b = new Uint8Array(await r.arrayBuffer());
    let pattern = true;
    for (let i = 0; i < b.length; i++) if (b[i] !== ((i * 7 + 3) & 255)) { pattern = false; break; }
    out.length = b.length;
    out.pattern = pattern;
  } else {
    out.text = await r.text();
  }
  return out;
}
)JS";

PageDriver::PageDriver(const shell::AppContext& context, shell::Dispatcher dispatcher)
    : window(shell::open_main_window(context, std::move(dispatcher))) {}

PageDriver::~PageDriver() {
    gtk_widget_destroy(GTK_WIDGET(window.window));
    // Destroying the window sets off work on the main loop; pumping briefly lets it run while the
    // driver still exists.
    pump(std::chrono::milliseconds(50));
}

bool PageDriver::wait_loaded(std::chrono::milliseconds limit) {
    // Loaded means WebKit no longer reports loading and its estimated progress has reached 1.0.
    return iterate_until([&] { return !webkit_web_view_is_loading(window.view) &&
                                      webkit_web_view_get_estimated_load_progress(window.view) >= 1.0; },
                         limit);
}

std::string PageDriver::run(const std::string& body, std::chrono::milliseconds limit) {
    RunState state;
    // -1 marks the body as NUL-terminated; the four nulls leave out arguments, world name, source
    // URI and cancellable.
    webkit_web_view_call_async_javascript_function(window.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_js_done, &state);
    if (!iterate_until([&] { return state.done; }, limit)) {
        // The callback still points at `state`: keep running until it fires.
        iterate_until([&] { return state.done; }, std::chrono::hours(1));
        return "error: timed out";
    }
    return state.result;
}

bool PageDriver::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return iterate_until(done, limit);
}

void PageDriver::pump(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    // The limit is one second longer than the time, so the clock condition ends the loop, not the
    // limit.
    iterate_until([&] { return std::chrono::steady_clock::now() >= end; }, time + std::chrono::seconds(1));
}

}  // namespace remote_desktop_app::test
