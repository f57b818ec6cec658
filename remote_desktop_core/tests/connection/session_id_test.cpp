/*
 * Checks SessionId, a number below SessionId::kCount shown as three dash-joined groups of three
 * digits. to_string pads each group. parse gathers the ASCII digits from any text and needs
 * exactly nine. random must stay in range, round-trip through text and draw without modulo bias.
 */
#include "connection/session_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using remote_desktop_core::connection::SessionId;

TEST(SessionIdText, ThreeZeroPaddedGroups) {
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {4'512'078, "004-512-078"}, {0, "000-000-000"}, {999'999'999, "999-999-999"},
        {1'000'000, "001-000-000"}, {1'000, "000-001-000"}, {7, "000-000-007"},
    };
    // Each value splits into millions, thousands and units, each padded to three digits: 1'000
    // becomes 000, 001 and 000.
    for (const auto& c : cases) EXPECT_EQ(SessionId(c.value).to_string(), c.text) << c.value;
}

// Separators and surrounding text are skipped, but the digit count is taken over the whole string,
// so "04-512-078" with eight digits and "1004-512-078" with ten both fail.
TEST(SessionIdParse, KeepsOnlyAsciiDigitsAndNeedsNine) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"004-512-078", 4'512'078},
        {"004512078", 4'512'078},
        {"004 512 078", 4'512'078},
        {"ID: 004-512-078.", 4'512'078},
        {"000-000-000", 0},
        {"999-999-999", 999'999'999},
        {"04-512-078", std::nullopt},
        {"1004-512-078", std::nullopt},
        {"", std::nullopt},
        {"abc-def-ghi", std::nullopt},
        // Full-width and Arabic-Indic digits are dropped, not read.
        {"００４-512-078", std::nullopt},
        {"٠٠٤512078", std::nullopt},
        {"004-512-078٣", 4'512'078},
        // A tenth digit far behind still spoils it.
        {"004-512-078 x 5", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = SessionId::parse(c.text);
        if (c.value) {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed->value(), *c.value) << c.text;
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        }
    }
}

TEST(SessionIdRandom, InRangeAndRoundTripsThroughText) {
    for (int i = 0; i < 2000; ++i) {
        const auto id = SessionId::random();
        ASSERT_LT(id.value(), SessionId::kCount);
        const auto text = id.to_string();
        // Eleven characters are nine digits and two dashes, so every value, even 0, keeps its
        // leading zeros.
        ASSERT_EQ(text.size(), 11u);
        ASSERT_EQ(SessionId::parse(text), id);
    }
}

// 2^32 mod 10^9 = 294,967,296: a plain modulo would give values below that
// 5/4.29 times as often as the rest (34.3 % of draws instead of 29.5 %).
TEST(SessionIdRandom, NoModuloBias) {
    constexpr int kDraws = 20'000;
    constexpr std::uint32_t kBiasEdge = 294'967'296;
    int low = 0;
    for (int i = 0; i < kDraws; ++i) {
        if (SessionId::random().value() < kBiasEdge) ++low;
    }
    // A fair draw puts about 0.295 × 20,000 = 5,900 values below the edge, while plain modulo
    // would put about 6,860 there, far outside the bounds.
    const double share = static_cast<double>(low) / kDraws;
    // Six standard deviations either side of the fair 0.295.
    EXPECT_GT(share, 0.275);
    EXPECT_LT(share, 0.315);
}

}  // namespace
