/*
 * Tests the logging module. format_line builds one line (timestamp, level padded to five
 * characters, module, message). colour_wanted decides colour from an environment value. enabled
 * filters by level and module prefix. emit and Module send records to any live TestSink.
 * escape_control and quote make outside text safe to log. WarnSummary limits repeated warnings of
 * one kind per interval and reports how many it dropped.
 */
#include "log/log.hpp"
#include "log/test_sink.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace remote_desktop_core::log;
using std::chrono::system_clock;

// 2026-12-14T16:47:52.123456Z
const system_clock::time_point kFixed = system_clock::time_point(std::chrono::microseconds(1797266872123456));

// Levels are right-aligned to five characters, so INFO and WARN get a leading space. Non-ASCII
// message text passes through unchanged.
TEST(LogLine, PlainFormatAgainstFixedClock) {
    const struct {
        Level level;
        const char* field;
    } cases[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
                 {Level::Warn, " WARN"},  {Level::Error, "ERROR"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(kFixed, c.level, "remote_desktop_core::network::signaling", "Сигналинг снова на связи",
                              false),
                  std::string("2026-12-14T16:47:52.123456Z ") + c.field +
                      " remote_desktop_core::network::signaling: Сигналинг снова на связи\n");
    }
}

// Colour adds escape sequences around the fields but leaves the message and the final newline as
// they are.
TEST(LogLine, ColourWrapsFieldsButKeepsText) {
    const auto line = format_line(kFixed, Level::Warn, "remote_desktop_core::x", "hello", true);
    EXPECT_NE(line.find("\x1b["), std::string::npos);
    EXPECT_NE(line.find("2026-12-14T16:47:52.123456Z"), std::string::npos);
    EXPECT_NE(line.find(" WARN"), std::string::npos);
    EXPECT_TRUE(line.ends_with(" hello\n"));
}

// 42 microseconds print as six zero-padded digits, ".000042".
TEST(LogLine, FractionIsZeroPadded) {
    const auto t = system_clock::time_point(std::chrono::microseconds(1797266872000042));
    EXPECT_EQ(format_line(t, Level::Info, "m", "x", false), "2026-12-14T16:47:52.000042Z  INFO m: x\n");
}

// A null or empty value keeps colour on; only a non-empty value turns it off.
TEST(LogColour, OnlyNonEmptyNoColorTurnsItOff) {
    EXPECT_TRUE(colour_wanted(nullptr));
    EXPECT_TRUE(colour_wanted(""));
    EXPECT_FALSE(colour_wanted("1"));
}

// Modules under remote_desktop_core or remote_desktop_app pass from Debug up, but Trace is
// dropped. Other modules are dropped even at Error. "remote_desktop_corex" fails, so the prefix
// must end at a "::" boundary.
TEST(LogFilter, PassesDebugOfOwnModulesOnly) {
    const struct {
        Level level;
        const char* module;
        bool passes;
    } cases[] = {
        {Level::Debug, "remote_desktop_core", true},
        {Level::Debug, "remote_desktop_core::network::signaling", true},
        {Level::Error, "remote_desktop_app::commands", true},
        {Level::Trace, "remote_desktop_core::network", false},
        {Level::Debug, "gstreamer", false},
        {Level::Error, "webkit::net", false},
        {Level::Info, "remote_desktop_corex", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(enabled(c.level, c.module), c.passes) << c.module;
    }
}

TEST(LogFilter, ForeignDebugNeverReachesASinkWhileOwnDoes) {
    // The sink collects records only while it lives. The foreign Debug record is filtered before
    // it reaches the sink.
    TestSink sink;
    emit(Level::Debug, "hyper::client", "foreign");
    emit(Level::Debug, "remote_desktop_core::stream", "own");
    constexpr Module kLog{"remote_desktop_core::stream"};
    // Placeholders "{}" are filled in order.
    kLog.info("frame {} of {}", 1, 2);
    EXPECT_EQ(sink.records(), (std::vector<Record>{{Level::Debug, "remote_desktop_core::stream", "own"},
                                                   {Level::Info, "remote_desktop_core::stream", "frame 1 of 2"}}));
}

TEST(LogEscape, ControlCharactersOfOutsideTextAreEscaped) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain текст", "plain текст"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"bad\xff utf8", "bad\\xff utf8"},
        {"c1\xc2\x85", "c1\\u{85}"},
        {"sep\xe2\x80\xa8x", "sep\\u{2028}x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_control(c.in), c.out);
    }
}

TEST(LogEscape, EmittedMessageCannotForgeASecondLine) {
    TestSink sink;
    // The embedded newline is escaped, so the forged timestamp stays inside one record.
    emit(Level::Warn, "remote_desktop_core::network::signaling",
         "Failed to parse signaling message: x\n2026-12-14T16:47:52.123456Z  INFO forged");
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0].find('\n'), std::string::npos);
}

// Text of up to 80 characters is returned as it is. Longer text is cut to 80 characters, followed
// by "…" and the full size in bytes.
TEST(LogQuote, OutsideTextIsCutToEightyCharactersWithItsSize) {
    const std::string cyrillic_100 = [] {
        std::string s;
        // 100 two-byte characters make 200 bytes. The first 80 characters are 160 bytes.
        for (int i = 0; i < 100; ++i) s += "ж";
        return s;
    }();
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"short id", "short id"},
        {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::string(80, 'a') + "… (81 байт)"},
        {std::string(1 << 20, 'x'), std::string(80, 'x') + "… (1048576 байт)"},
        // Characters, not bytes; a cut never splits one.
        {cyrillic_100, cyrillic_100.substr(0, 160) + "… (200 байт)"},
        // An invalid byte counts as one character.
        {std::string(79, 'a') + "\xff\xfe", std::string(79, 'a') + "\xff… (81 байт)"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in.substr(0, 20);
}

TEST(LogSummary, RepeatsOfOneKindAreCountedAndSummedUpOnce) {
    constexpr Module kLog{"remote_desktop_core::network::webrtc_peer"};
    TestSink sink;
    {
        // At most 3 messages per kind per hour pass. The kind follows the format string, so 1000
        // differently filled messages are one kind, while "other kind" is a separate one.
        WarnSummary summary(kLog, 3, std::chrono::hours(1));
        for (int i = 1; i <= 1000; ++i) summary.warn("bad message, {} bytes", i);
        summary.warn("other kind");
        EXPECT_EQ(sink.messages(), (std::vector<std::string>{"bad message, 1 bytes", "bad message, 2 bytes",
                                                              "bad message, 3 bytes", "other kind"}));
    }
    // Written when the summary goes (the session ends).
    EXPECT_EQ(sink.messages().back(), "Ещё 997 таких предупреждений не записано, последнее: bad message, 1000 bytes");
    // Five warnings: three passed, "other kind", and the summary.
    EXPECT_EQ(sink.messages(Level::Warn).size(), 5u);
}

TEST(LogSummary, AfterTheIntervalTheCountIsWrittenAndLinesPassAgain) {
    constexpr Module kLog{"remote_desktop_core::network::webrtc_peer"};
    TestSink sink;
    // One message per 20 ms, so 2 and 3 are dropped.
    WarnSummary summary(kLog, 1, std::chrono::milliseconds(20));
    summary.warn("flood {}", 1);
    summary.warn("flood {}", 2);
    summary.warn("flood {}", 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The first warning after the interval first writes the pending count, with the last dropped
    // text, then passes itself.
    summary.warn("flood {}", 4);
    EXPECT_EQ(sink.messages(), (std::vector<std::string>{"flood 1",
                                                          "Ещё 2 таких предупреждений не записано, последнее: flood 3",
                                                          "flood 4"}));
}

}  // namespace
