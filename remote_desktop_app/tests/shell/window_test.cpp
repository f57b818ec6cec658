/*
 * Runs the real main window under Xvfb and drives the page's own scripts to check the bridge, the
 * served files, the content policy, navigation limits, the context menu and recovery after the web
 * process dies. One display, context, window and dispatcher are shared by the whole suite, created
 * in SetUpTestSuite and deleted in reverse order. test_dispatcher records every command name,
 * answers echo and bytes from detached threads, and declines the rest; calls_ counts the calls it
 * took. call() wraps kCallScript, so each request goes through fetch the way the page's bridge
 * sends it, and a JSON summary comes back to C++.
 */
#include "page_driver.hpp"

#include "json/strict_reader.hpp"
#include "log/test_sink.hpp"
#include "support/processes.hpp"
#include "support/xvfb.hpp"


#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// Last: X11's macros (None, Status) break the headers above.
#include <gdk/gdkx.h>

namespace remote_desktop_app::shell {
namespace {

std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    // Byte i is (i*7+3) mod 256, the same rule kCallScript checks: bytes 0, 1 and 2 are 3, 10 and
    // 17.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) & 255);
    return b;
}

// Answers from a worker thread, as command tasks do: "echo" its arguments,
// "bytes" {"n"} raw bytes of the test pattern.
std::mutex seen_mutex;
// Guarded by seen_mutex, since dispatches write it while pump_until conditions read it.
std::set<std::string> seen;  // every name that reached the dispatcher

bool test_dispatcher(commands::Call& call, std::atomic<int>& calls) {
    {
        std::lock_guard lock(seen_mutex);
        seen.insert(call.name);
    }
    // Any other name is declined by returning false, without touching the responder or the
    // counter.
    if (call.name != "echo" && call.name != "bytes") return false;
    ++calls;
    // Name, arguments and responder are captured by value, so the detached thread uses nothing of
    // call after test_dispatcher returns.
    std::thread([name = call.name, args = call.args.to_json(), responder = std::move(call.responder)]() mutable {
        if (name == "echo") {
            responder.answer(commands::Value(args));
        } else {
            responder.answer(commands::Value(pattern_bytes(args.at("n").get<std::size_t>())));
        }
    }).detach();
    return true;
}

class WindowTest : public ::testing::Test {
protected:
    // The WebKit variables are set before any view exists, and Xvfb is started before
    // gtk_init_check, which needs a display.
    static void SetUpTestSuite() {
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        xvfb_ = new remote_desktop_core::test::Xvfb("1280x800x24");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        auto created = create_context();
        ASSERT_TRUE(created.has_value()) << created.error();
        context_ = new AppContext(std::move(*created));
        // calls_ is static, so the capture-less lambda can reach it.
        page_ = new test::PageDriver(*context_, [](commands::Call& c) { return test_dispatcher(c, calls_); });
        ASSERT_TRUE(page_->wait_loaded());
    }
    // Reverse order of creation: the page before the context it was opened with, and the display
    // last.
    static void TearDownTestSuite() {
        delete page_;
        delete context_;
        delete xvfb_;
    }

    static nlohmann::json call(const std::string& name, const std::string& body_expression) {
        // The name is JSON-encoded so it becomes a quoted JavaScript string; body_expression is
        // pasted in as JavaScript, so callers pass quoted literals or expressions.
        const auto text = page_->run(std::string(test::kCallScript) + "return await call(" + nlohmann::json(name).dump() +
                                     ", " + body_expression + ");");
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        // A run() error string is not JSON, so parsing does not throw and a failure prints the raw
        // text.
        EXPECT_FALSE(parsed.is_discarded()) << text;
        return parsed;
    }

    static inline remote_desktop_core::test::Xvfb* xvfb_ = nullptr;
    static inline AppContext* context_ = nullptr;
    static inline test::PageDriver* page_ = nullptr;
    static inline std::atomic<int> calls_{0};
};

TEST_F(WindowTest, ThePageItselfRendersAndCallsTheBridge) {
    EXPECT_STREQ(webkit_web_view_get_uri(page_->window.view), "morvik://localhost/index.html");
    // The page's root component has mounted; a loaded page may still be
    // running its script on a slow machine, so it gets a while.
    EXPECT_EQ(page_->run("const root = document.getElementById('root');"
                         "for (let i = 0; i < 100 && root.childElementCount === 0; i++)"
                         "  await new Promise((r) => setTimeout(r, 50));"
                         "return root.childElementCount > 0;"),
              "true");
    // run returns JSON, so a string result keeps its quotes.
    EXPECT_EQ(page_->run("return document.title;"), "\"Remote Desktop\"");
    // The page's own start-up query came through the bridge. The page sends it
    // from an effect after its first paint, which can come after the load has
    // finished: wait for it rather than read the set once.
    EXPECT_TRUE(page_->pump_until([] {
        std::lock_guard lock(seen_mutex);
        return seen.count("get_session_id") == 1;
    })) << "the page's get_session_id never reached the dispatcher";
}

TEST_F(WindowTest, CallsComeBackExactly) {
    const int before = calls_.load();
    const auto echo = call("echo", R"('{"a":[1,"ж"],"b":null}')");
    EXPECT_EQ(echo["status"], 200);
    EXPECT_EQ(echo["type"], "application/json");
    EXPECT_EQ(echo["cache"], "no-store");
    EXPECT_EQ(echo["text"], R"({"a":[1,"ж"],"b":null})");
    EXPECT_EQ(calls_.load(), before + 1);

    struct Case {
        const char* name;
        const char* body;
        const char* text;
    };
    // The last body repeats 'a' 1048577 times, so with the JSON around it the arguments exceed 1
    // MiB.
    const Case failures[] = {
        {"nope", "'{}'", "Command nope not found"},
        {"plugin:window|set_title", "'{}'", "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|title", "'{}'", "Command plugin:window|title not found"},
        {"echo", "'[1]'", "Command echo refused: its arguments are not a JSON object"},
        {"echo", "'{\"x\":\"' + 'a'.repeat(1048577) + '\"}'", "Command echo refused: its arguments are larger than 1 MiB"},
    };
    for (const auto& f : failures) {
        const auto r = call(f.name, f.body);
        EXPECT_EQ(r["status"], 400) << f.name;
        EXPECT_EQ(r["type"], "text/plain; charset=utf-8") << f.name;
        EXPECT_EQ(r["text"], f.text) << f.name;
    }
    // Neither refused echo call reached the counting branch of test_dispatcher.
    EXPECT_EQ(calls_.load(), before + 1);
}

TEST_F(WindowTest, RawBytesOfAnySizeComeBackExactly) {
    // Both an empty answer and a two-million-byte one must arrive intact.
    for (const std::size_t n : {std::size_t{0}, std::size_t{2'000'000}}) {
        const auto r = call("bytes", "'{\"n\":" + std::to_string(n) + "}'");
        EXPECT_EQ(r["status"], 200) << n;
        EXPECT_EQ(r["type"], "application/octet-stream") << n;
        EXPECT_EQ(r["length"], n);
        EXPECT_EQ(r["pattern"], true) << n;
    }
}

TEST_F(WindowTest, ServesOnlyTableKeysWithTheirTypes) {
    const auto files = page_->run(R"JS(
      const out = {};
      for (const p of ['/index.html', '/assets/index-B4GCOx6f.js', '/assets/index-CeOrec96.css', '/nope.js', '/']) {
        const r = await fetch(p);
        out[p] = { status: r.status, type: r.headers.get('Content-Type'), csp: r.headers.get('Content-Security-Policy'),
                   cache: r.headers.get('Cache-Control'), size: (await r.arrayBuffer()).byteLength };
      }
      return out;)JS");
    const auto j = nlohmann::json::parse(files);
    EXPECT_EQ(j["/index.html"]["status"], 200);
    EXPECT_EQ(j["/index.html"]["type"], "text/html");
    // Only index.html carries the Content-Security-Policy header; the script's is null.
    EXPECT_EQ(j["/index.html"]["csp"], context_->content_security_policy);
    EXPECT_EQ(j["/index.html"]["size"], context_->files.at("/index.html").bytes.size());
    EXPECT_EQ(j["/assets/index-B4GCOx6f.js"]["type"], "text/javascript");
    EXPECT_EQ(j["/assets/index-B4GCOx6f.js"]["csp"], nullptr);
    EXPECT_EQ(j["/assets/index-CeOrec96.css"]["type"], "text/css");
    for (const auto* missing : {"/nope.js", "/"}) {
        EXPECT_EQ(j[missing]["status"], 404) << missing;
        EXPECT_EQ(j[missing]["size"], 9) << missing;  // "Not found"
    }
    // Every response, found or not, is marked no-store.
    for (const auto& [key, value] : j.items()) EXPECT_EQ(value["cache"], "no-store") << key;
}

TEST_F(WindowTest, NavigationAwayAndNewWindowsAreIgnored) {
    // window.open returns null when no new window is created.
    EXPECT_EQ(page_->run("return window.open('morvik://localhost/index.html') === null;"), "true");
    page_->run("location.href = 'http://127.0.0.1:9/elsewhere'; return 0;");
    page_->pump(std::chrono::milliseconds(500));
    // A navigation to another origin, then one to another host on the app's own scheme, both leave
    // the URI unchanged.
    EXPECT_STREQ(webkit_web_view_get_uri(page_->window.view), "morvik://localhost/index.html");
    page_->run("location.href = 'morvik://other/index.html'; return 0;");
    page_->pump(std::chrono::milliseconds(300));
    EXPECT_STREQ(webkit_web_view_get_uri(page_->window.view), "morvik://localhost/index.html");
    // The page's content survives the refused navigations.
    EXPECT_EQ(page_->run("return document.getElementById('root').childElementCount > 0;"), "true");
}

TEST_F(WindowTest, PolicyRefusesEvalAndInlineScript) {
    const auto r = page_->run(R"JS(
      let evalRefused = false;
      try { eval('1 + 1'); } catch (e) { evalRefused = e instanceof EvalError; }
      window.__inlineRan = false;
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      await new Promise((done) => setTimeout(done, 50));
      return { evalRefused, inlineRan: window.__inlineRan };)JS");
    // eval must throw an EvalError and the appended inline script must never run, since script-src
    // allows only 'self' and the script's hash.
    EXPECT_EQ(nlohmann::json::parse(r), nlohmann::json::parse(R"({"evalRefused":true,"inlineRan":false})")) << r;
}

// Every context menu the view builds: what WebKit offered, and the menu
// itself, to read once the handlers have run.
struct MenuLog {
    std::vector<std::set<WebKitContextMenuAction>> offered;
    std::vector<WebKitContextMenu*> menus;
    ~MenuLog() {
        for (auto* m : menus) g_object_unref(m);
    }
    static gboolean hook(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        auto* log = static_cast<MenuLog*>(data);
        // values[0] is the view and values[1] the menu; the reference keeps the menu alive until
        // the log's destructor drops it.
        log->menus.push_back(WEBKIT_CONTEXT_MENU(g_object_ref(g_value_get_object(&values[1]))));
        log->offered.push_back(actions(log->menus.back()));
        // TRUE keeps the hook installed for later emissions.
        return TRUE;
    }
    static std::set<WebKitContextMenuAction> actions(WebKitContextMenu* menu) {
        std::set<WebKitContextMenuAction> out;
        for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
            out.insert(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(it->data)));
        }
        return out;
    }
};

// Shown menus would grab the pointer: the test keeps every one closed.
gboolean keep_closed(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

TEST_F(WindowTest, TheContextMenuKeepsEditingButCannotReloadThePage) {
    MenuLog log;
    const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(signal, 0, MenuLog::hook, &log, nullptr);
    // keep_closed returns TRUE, which stops WebKit from showing the menu.
    const gulong closer = g_signal_connect(page_->window.view, "context-menu", G_CALLBACK(keep_closed), nullptr);
    // The X window id lets xdotool aim clicks at this window.
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(page_->window.window)));

    // The page's background, then its partner number field with text selected in it. The field is drawn
    // once the page's first commands are answered, which can be after the load.
    const std::string found = page_->run(R"JS(
      let f = null;
      for (let i = 0; i < 400 && !(f = document.querySelector('input:not([type=checkbox])')); ++i) {
        await new Promise((r) => setTimeout(r, 25));
      }
      f.value = '123'; f.focus(); f.select();
      const r = f.getBoundingClientRect();
      return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };)JS");
    ASSERT_FALSE(found.starts_with("error")) << found;
    const auto field = nlohmann::json::parse(found);
    ASSERT_TRUE(field.contains("x")) << field;
    const std::string at_background = "3 3";
    const std::string at_field = std::to_string(field["x"].get<int>()) + " " + std::to_string(field["y"].get<int>());
    for (const auto& point : {at_background, at_field}) {
        const auto before = log.menus.size();
        // Button 3 is a right click, at coordinates relative to the window.
        const auto command = "xdotool mousemove --window " + std::to_string(xid) + " " + point + " click 3";
        ASSERT_EQ(std::system(command.c_str()), 0);
        // Waits up to 5 s (100 × 50 ms) for the hook to log the new menu.
        for (int i = 0; i < 100 && log.menus.size() == before; ++i) page_->pump(std::chrono::milliseconds(50));
        ASSERT_EQ(log.menus.size(), before + 1) << point;
    }
    // The handler and hook are removed before the checks, so later tests get normal menus.
    g_signal_handler_disconnect(page_->window.view, closer);
    g_signal_remove_emission_hook(signal, hook);

    // The background's menu held only page navigation, so none is left to show.
    EXPECT_EQ(log.offered[0].count(WEBKIT_CONTEXT_MENU_ACTION_RELOAD), 1u);
    EXPECT_EQ(webkit_context_menu_get_n_items(log.menus[0]), 0u);
    const auto field_actions = MenuLog::actions(log.menus[1]);
    // The field's menu keeps copy, paste and cut.
    for (const auto kept : {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_CUT}) {
        EXPECT_EQ(field_actions.count(kept), 1u) << kept;
    }
    // No menu keeps reload, stop, back or forward.
    for (auto* menu : log.menus) {
        for (const auto gone : {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
                                WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD}) {
            EXPECT_EQ(MenuLog::actions(menu).count(gone), 0u) << gone;
        }
    }
}

// The page's stand-by commands against a native side that only keeps the flag.
struct StandbySide {
    // Per-name call counts; a rise in is_listening shows that the reloaded page has started again.
    std::map<std::string, int> calls;
    bool listening = false;

    bool dispatch(commands::Call& call) {
        ++calls[call.name];
        nlohmann::json answer;
        // Unknown names return false; go_offline answers a null JSON value.
        if (call.name == "get_session_id") answer = "123 456 789";
        else if (call.name == "has_password" || call.name == "signaling_online") answer = true;
        else if (call.name == "is_listening") answer = listening;
        else if (call.name == "go_online") listening = true, answer = "Online";
        else if (call.name == "go_offline") listening = false;
        else return false;
        call.responder.answer(commands::Value(std::move(answer)));
        return true;
    }
};

TEST_F(WindowTest, AfterItsWebProcessDiesThePageComesBackWithStandbyAsTheUserLeftIt) {
    constexpr const char* kSwitch = R"JS(
      const box = document.querySelector('.listen-toggle input');
      return box ? box.checked : 'none';)JS";
    // Runs once with the user switching stand-by off before the crash and once leaving it on.
    for (const bool user_turns_off : {true, false}) {
        SCOPED_TRACE(user_turns_off ? "switched off" : "left on");
        remote_desktop_core::log::TestSink sink;
        StandbySide side;
        // Web processes already running for the suite's shared page, so the new driver's own
        // process can be told apart.
        const auto others = remote_desktop_core::test::children_named(::getpid(), "WebKitWebProces");
        test::PageDriver driver(*context_, [&side](commands::Call& c) { return side.dispatch(c); });
        ASSERT_TRUE(driver.wait_loaded());
        const auto settle = [&](const std::string& want) {
            for (int i = 0; i < 200; ++i) {
                if (driver.run(kSwitch) == want) return true;
                driver.pump(std::chrono::milliseconds(50));
            }
            return false;
        };
        // The page turns stand-by on by itself once loaded: the switch reads checked and go_online
        // was called once.
        ASSERT_TRUE(settle("true"));
        ASSERT_EQ(side.calls["go_online"], 1);
        if (user_turns_off) {
            driver.run("document.querySelector('.listen-toggle input').click(); return 0;");
            ASSERT_TRUE(settle("false"));
        }

        std::vector<pid_t> ours;
        for (const auto pid : remote_desktop_core::test::children_named(::getpid(), "WebKitWebProces")) {
            if (std::find(others.begin(), others.end(), pid) == others.end()) ours.push_back(pid);
        }
        // Exactly one new web process must belong to this driver, so the kill hits only it.
        ASSERT_EQ(ours.size(), 1u);
        const int asked = side.calls["is_listening"];
        ASSERT_EQ(::kill(ours[0], SIGKILL), 0);
        // Waits up to 20 s (400 × 50 ms) for a new is_listening call.
        for (int i = 0; i < 400 && side.calls["is_listening"] == asked; ++i) driver.pump(std::chrono::milliseconds(50));
        ASSERT_GT(side.calls["is_listening"], asked) << "the page did not come back";

        ASSERT_TRUE(settle(user_turns_off ? "false" : "true"));
        driver.pump(std::chrono::milliseconds(300));  // answers still on their way
        EXPECT_EQ(driver.run(kSwitch), user_turns_off ? "false" : "true");
        EXPECT_EQ(side.listening, !user_turns_off);
        // go_online runs again after the crash only if the user had left stand-by on.
        EXPECT_EQ(side.calls["go_online"], user_turns_off ? 1 : 2);
        EXPECT_STREQ(webkit_web_view_get_uri(driver.window.view), "morvik://localhost/index.html");
        // The recovery must log this warning.
        EXPECT_TRUE(sink.contains(remote_desktop_core::log::Level::Warn, "Процесс страницы упал, загружаем страницу заново"))
            << testing::PrintToString(sink.messages());
    }
}

}  // namespace
}  // namespace remote_desktop_app::shell
