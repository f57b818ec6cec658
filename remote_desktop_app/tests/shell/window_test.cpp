#include "page_driver.hpp"

#include "json/strict_reader.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace remote_desktop_app::shell {
namespace {

std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 3) & 255);
    return b;
}

// Answers from a worker thread, as command tasks do: "echo" its arguments,
// "bytes" {"n"} raw bytes of the test pattern.
std::mutex seen_mutex;
std::set<std::string> seen;  // every name that reached the dispatcher

bool test_dispatcher(commands::Call& call, std::atomic<int>& calls) {
    {
        std::lock_guard lock(seen_mutex);
        seen.insert(call.name);
    }
    if (call.name != "echo" && call.name != "bytes") return false;
    ++calls;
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
    static void SetUpTestSuite() {
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        xvfb_ = new remote_desktop_core::test::Xvfb("1280x800x24");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        auto created = create_context();
        ASSERT_TRUE(created.has_value()) << created.error();
        context_ = new AppContext(std::move(*created));
        page_ = new test::PageDriver(*context_, [](commands::Call& c) { return test_dispatcher(c, calls_); });
        ASSERT_TRUE(page_->wait_loaded());
    }
    static void TearDownTestSuite() {
        delete page_;
        delete context_;
        delete xvfb_;
    }

    static nlohmann::json call(const std::string& name, const std::string& body_expression) {
        const auto text = page_->run(std::string(test::kCallScript) + "return await call(" + nlohmann::json(name).dump() +
                                     ", " + body_expression + ");");
        auto parsed = nlohmann::json::parse(text, nullptr, false);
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
    // The page's root component has mounted.
    EXPECT_EQ(page_->run("return document.getElementById('root').childElementCount > 0;"), "true");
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
    EXPECT_EQ(calls_.load(), before + 1);
}

TEST_F(WindowTest, RawBytesOfAnySizeComeBackExactly) {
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
    EXPECT_EQ(j["/index.html"]["csp"], context_->content_security_policy);
    EXPECT_EQ(j["/index.html"]["size"], context_->files.at("/index.html").bytes.size());
    EXPECT_EQ(j["/assets/index-B4GCOx6f.js"]["type"], "text/javascript");
    EXPECT_EQ(j["/assets/index-B4GCOx6f.js"]["csp"], nullptr);
    EXPECT_EQ(j["/assets/index-CeOrec96.css"]["type"], "text/css");
    for (const auto* missing : {"/nope.js", "/"}) {
        EXPECT_EQ(j[missing]["status"], 404) << missing;
        EXPECT_EQ(j[missing]["size"], 9) << missing;  // "Not found"
    }
    for (const auto& [key, value] : j.items()) EXPECT_EQ(value["cache"], "no-store") << key;
}

TEST_F(WindowTest, NavigationAwayAndNewWindowsAreIgnored) {
    EXPECT_EQ(page_->run("return window.open('morvik://localhost/index.html') === null;"), "true");
    page_->run("location.href = 'http://127.0.0.1:9/elsewhere'; return 0;");
    page_->pump(std::chrono::milliseconds(500));
    EXPECT_STREQ(webkit_web_view_get_uri(page_->window.view), "morvik://localhost/index.html");
    page_->run("location.href = 'morvik://other/index.html'; return 0;");
    page_->pump(std::chrono::milliseconds(300));
    EXPECT_STREQ(webkit_web_view_get_uri(page_->window.view), "morvik://localhost/index.html");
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
    EXPECT_EQ(nlohmann::json::parse(r), nlohmann::json::parse(R"({"evalRefused":true,"inlineRan":false})")) << r;
}

}  // namespace
}  // namespace remote_desktop_app::shell
