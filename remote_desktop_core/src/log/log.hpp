#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace spdlog::sinks {
class sink;
}

namespace remote_desktop_core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The program's fixed filter; no environment variable changes it.
inline constexpr std::string_view kFilter = "remote_desktop_app=debug,remote_desktop_core=debug";

// Whether an event of `module` at `level` passes the fixed filter: DEBUG and
// above for the program's own two modules, nothing from anybody else.
bool enabled(Level level, std::string_view module);

// Colour unless NO_COLOR holds a non-empty value (`no_color` is its value, or null).
bool colour_wanted(const char* no_color);

// Escapes control characters (and invalid UTF-8) so outside text cannot forge lines.
std::string escape_control(std::string_view text);

// Outside text as a line may quote it: at most kQuoteLength characters, and
// when it is longer, "…" and its full size in bytes after them.
inline constexpr std::size_t kQuoteLength = 80;
std::string quote(std::string_view text);

// "2026-12-14T16:47:52.123456Z  INFO module::path: message"
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view module,
                        std::string_view message, bool colour);

// Installs the process-wide line output on standard output; colour is chosen
// from NO_COLOR now. Safe to call once, before other threads log.
void install_output();

// Further outputs (tests); every event that passes the filter reaches each.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Writes one event if it passes the filter; the message is escaped first.
void emit(Level level, std::string_view module, std::string_view message);

// A module's logger: `constexpr log::Module kLog{"remote_desktop_core::network::signaling"};`
struct Module {
    std::string_view path;

    template <class... A>
    void log(Level level, fmt::format_string<A...> format, A&&... args) const {
        if (enabled(level, path)) {
            emit(level, path, fmt::format(format, std::forward<A>(args)...));
        }
    }
    template <class... A>
    void debug(fmt::format_string<A...> format, A&&... args) const {
        log(Level::Debug, format, std::forward<A>(args)...);
    }
    template <class... A>
    void info(fmt::format_string<A...> format, A&&... args) const {
        log(Level::Info, format, std::forward<A>(args)...);
    }
    template <class... A>
    void warn(fmt::format_string<A...> format, A&&... args) const {
        log(Level::Warn, format, std::forward<A>(args)...);
    }
    template <class... A>
    void error(fmt::format_string<A...> format, A&&... args) const {
        log(Level::Error, format, std::forward<A>(args)...);
    }
};

// Keeps one session's repeated warnings from flooding the log: each kind (its
// format text) is written at most `per_interval` times per `interval`; the rest
// are only counted and summed up in one line once the interval is over (at the
// next warning of that kind) and when the summary goes.
class WarnSummary {
public:
    using Clock = std::chrono::steady_clock;

    explicit WarnSummary(Module module, std::size_t per_interval = 5, Clock::duration interval = std::chrono::seconds(10))
        : module_(module), per_interval_(per_interval), interval_(interval) {}
    ~WarnSummary();
    WarnSummary(const WarnSummary&) = delete;
    WarnSummary& operator=(const WarnSummary&) = delete;

    template <class... A>
    void warn(fmt::format_string<A...> format, A&&... args) {
        if (!enabled(Level::Warn, module_.path)) return;
        const fmt::string_view kind = format;
        note(std::string_view(kind.data(), kind.size()), fmt::format(format, std::forward<A>(args)...));
    }

private:
    struct Kind {
        Clock::time_point since;
        std::size_t written = 0;
        std::size_t held_back = 0;
        std::string last;
    };
    void note(std::string_view kind, std::string text);
    void write_held_back(Kind& kind);

    Module module_;
    std::size_t per_interval_;
    Clock::duration interval_;
    std::mutex mutex_;
    std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace remote_desktop_core::log
