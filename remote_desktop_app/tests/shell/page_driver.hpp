#pragma once

#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace remote_desktop_app::test {

// The real window "main" with its scheme and bridge in this process, on the
// GTK main thread (gtk_init must have run); drives the page's own scripts.
class PageDriver {
public:
    PageDriver(const shell::AppContext& context, shell::Dispatcher dispatcher);
    ~PageDriver();
    PageDriver(const PageDriver&) = delete;
    PageDriver& operator=(const PageDriver&) = delete;

    // Runs the main loop until the page has loaded.
    bool wait_loaded(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Runs `body` as an async function in the page and returns its result as
    // JSON (or "error: <message>").
    std::string run(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Lets the main loop run for `time`.
    void pump(std::chrono::milliseconds time);
    // Runs the main loop until `done()` holds; false if it still does not after `limit`.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

    shell::MainWindow window;
};

// A page function that calls one command the way the page's bridge does and
// describes the answer: {status, type, cache, text} or, for raw bytes,
// {status, type, cache, length, pattern} where pattern tells whether byte i
// is (i * 7 + 3) % 256.
extern const char kCallScript[];

}  // namespace remote_desktop_app::test
