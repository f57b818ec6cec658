/*
 * Decides for each call whether a message is logged, from a fixed table of module prefixes and
 * lowest levels, then escapes control characters in it and hands it as an spdlog record to every
 * sink in a process-wide list under one mutex. LineFormatter renders records as a UTC timestamp, a
 * padded level, the module and the message, with terminal colour unless NO_COLOR holds a non-empty
 * value. WarnSummary sits on top of emit: it writes a limited number of warnings of each name per
 * interval and later reports how many it held back.
 */
#include "log/log.hpp"

#include "text/utf8.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace remote_desktop_core::log {
namespace {

namespace utf8 = remote_desktop_core::text;

// Modules matching `module` log at `lowest` and above.
struct Directive {
    std::string_view module;
    Level lowest;
};

// The parsed form of kFilter.
constexpr Directive kDirectives[] = {
    {"remote_desktop_app", Level::Debug},
    {"remote_desktop_core", Level::Debug},
};

// Matches whole path segments: "remote_desktop_core" matches itself and
// "remote_desktop_core::input" but not "remote_desktop_core_x".
bool module_matches(std::string_view module, std::string_view prefix) {
    if (!module.starts_with(prefix)) return false;
    const auto rest = module.substr(prefix.size());
    return rest.empty() || rest.starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

// spdlog levels with no counterpart here, such as critical, become Error.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        default: return Level::Error;
    }
}

// Each field is five characters wide so the messages line up.
std::string_view level_field(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return "ERROR";
}

// Escape sequence per level, used only when colour is on.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// spdlog's patterns are not used: the record's logger name carries the module emit passed in.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto line = format_line(msg.time, from_spdlog(msg.level),
                                      std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                      std::string_view(msg.payload.data(), msg.payload.size()), colour_);
        dest.append(line.data(), line.data() + line.size());
    }

    // Copies keep the colour choice.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

private:
    bool colour_;
};

struct Outputs {
    std::mutex mutex;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

// Constructed on first use, so sinks can be added at any point of start-up.
Outputs& outputs() {
    static Outputs instance;
    return instance;
}

// C1 controls and the characters that reorder or break lines on a terminal.
bool invisible_control(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// Logs when any directive whose prefix matches the module admits the level; with this table every
// other module is silent.
bool enabled(Level level, std::string_view module) {
    return std::any_of(std::begin(kDirectives), std::end(kDirectives), [&](const Directive& d) {
        return level >= d.lowest && module_matches(module, d.module);
    });
}

// Unset and empty NO_COLOR both give colour.
bool colour_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7f) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b < 0x80) {
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += fmt::format("\\x{:02x}", b);
            }
            ++i;
            continue;
        }
        std::size_t consumed = 0;
        const auto n = utf8::sequence_at(text, i, consumed);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", b);
            ++i;
        } else if (const char32_t cp = utf8::code_point(text.substr(i, n)); invisible_control(cp)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            i += n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string quote(std::string_view text) {
    std::size_t end = 0;
    std::size_t characters = 0;
    // Counts characters, not bytes: an invalid sequence advances by what sequence_at reports
    // consumed and still counts as one.
    while (end < text.size() && characters < kQuoteLength) {
        std::size_t consumed = 0;
        const auto n = utf8::sequence_at(text, end, consumed);
        end += n != 0 ? n : consumed;
        ++characters;
    }
    // Text of at most kQuoteLength characters comes back unchanged; longer text is cut, followed
    // by an ellipsis and its full length in bytes.
    if (end >= text.size()) return std::string(text);
    return fmt::format("{}… ({} байт)", text.substr(0, end), text.size());
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view module,
                        std::string_view message, bool colour) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1'000'000);
    auto fraction = micros % 1'000'000;
    // Division truncates toward zero, so a time before the epoch gives a negative fraction;
    // borrowing a second fixes it, e.g. -1 µs gives seconds -1 and fraction 999999.
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm utc{};
    // gmtime_r fills a local tm, so concurrent log calls share no static buffer.
    gmtime_r(&seconds, &utc);
    const auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    if (!colour) {
        return fmt::format("{} {} {}: {}\n", stamp, level_field(level), module, message);
    }
    return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", kDim, stamp, kReset, level_colour(level), level_field(level),
                       kReset, kDim, module, kReset, message);
}

void install_output() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(colour_wanted(std::getenv("NO_COLOR"))));
    add_sink(std::move(sink));
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    // Sinks pass every level, so filtering happens only in enabled().
    sink->set_level(spdlog::level::trace);
    o.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    std::erase(o.sinks, sink);
}

void emit(Level level, std::string_view module, std::string_view message) {
    // Filtered before escaping, so disabled messages cost no copy.
    if (!enabled(level, module)) return;
    const auto text = escape_control(message);
    const spdlog::details::log_msg msg(spdlog::string_view_t(module.data(), module.size()), to_spdlog(level),
                                       spdlog::string_view_t(text.data(), text.size()));
    auto& o = outputs();
    std::lock_guard lock(o.mutex);
    // Holding the mutex across all sinks makes them see records in one order; each sink is flushed
    // after every record.
    for (const auto& sink : o.sinks) {
        sink->log(msg);
        sink->flush();
    }
}

// Held-back counts are written out so they are not lost when the summary object goes away.
WarnSummary::~WarnSummary() {
    std::lock_guard lock(mutex_);
    for (auto& [name, kind] : kinds_) write_held_back(kind);
}

void WarnSummary::write_held_back(Kind& kind) {
    if (kind.held_back == 0) return;
    // Called with mutex_ held, so the outputs mutex is taken inside it.
    emit(Level::Warn, module_.path,
         fmt::format("Ещё {} таких предупреждений не записано, последнее: {}", kind.held_back, kind.last));
    kind.held_back = 0;
    kind.last.clear();
}

// For each name, a window starts at its first note; up to per_interval_ notes in it are written
// and later ones only counted, keeping the last text. E.g. with per_interval_ 3 and five notes in
// one window, three are written and held_back is 2; the first note after the window ends writes
// the summary of those two, opens a new window and is written itself.
void WarnSummary::note(std::string_view name, std::string text) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(name);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(name), Kind{now, 0, 0, {}}).first;
    Kind& kind = it->second;
    if (now - kind.since >= interval_) {
        write_held_back(kind);
        kind.since = now;
        kind.written = 0;
    }
    if (kind.written < per_interval_) {
        ++kind.written;
        emit(Level::Warn, module_.path, text);
        return;
    }
    ++kind.held_back;
    kind.last = std::move(text);
}

}  // namespace remote_desktop_core::log
