#include "network/frame_flow.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using remote_desktop_core::network::FrameFlow;

// What is in flight after some pictures went out and the viewer reported counts.
TEST(FrameFlow, InFlightIsSentLessTheNewestSensibleReport) {
    struct Case {
        std::uint64_t sent;
        std::vector<std::uint64_t> reports;
        std::uint64_t in_flight;
    };
    const Case cases[] = {
        {0, {}, 0},
        {6, {}, 6},
        {6, {4}, 2},
        {6, {4, 2}, 2},    // an older report changes nothing
        {6, {9}, 0},       // a count beyond what was sent is capped
        {6, {6, 1}, 0},
    };
    for (const auto& c : cases) {
        FrameFlow flow;
        for (std::uint64_t i = 0; i < c.sent; ++i) flow.sent();
        for (const auto r : c.reports) flow.delivered(r);
        EXPECT_EQ(flow.in_flight(), c.in_flight) << c.sent << " sent, " << c.reports.size() << " reports";
    }
}

// A viewer that reports is judged by its pictures in flight, whatever the
// channel holds; one that never did, by the bytes the channel holds.
TEST(FrameFlow, BackloggedAtSixInFlightOnceReportedElseAbove64KiBBuffered) {
    constexpr std::uint64_t kLots = std::uint64_t{1} << 30;
    struct Case {
        std::uint64_t sent;
        std::vector<std::uint64_t> reports;
        std::uint64_t buffered;
        bool backlogged;
    };
    const Case cases[] = {
        // Never reported: the 64 KiB fallback, however many are in flight.
        {0, {}, 0, false},
        {100, {}, 65'536, false},
        {0, {}, 65'537, true},
        {3, {}, kLots, true},
        // Reported once: six in flight pause capture, five do not.
        {5, {0}, kLots, false},
        {6, {0}, 0, true},
        {7, {1}, 0, true},
        {7, {2}, kLots, false},
        {12, {6, 3}, 0, true},      // an older report gives nothing back
        {6, {9}, 0, false},         // nor can a count beyond what was sent hold capture
    };
    for (const auto& c : cases) {
        FrameFlow flow;
        for (std::uint64_t i = 0; i < c.sent; ++i) flow.sent();
        for (const auto r : c.reports) flow.delivered(r);
        EXPECT_EQ(flow.backlogged(c.buffered), c.backlogged)
            << c.sent << " sent, " << c.reports.size() << " reports, " << c.buffered << " buffered";
    }
}

// The fallback ends with the first report, and later pictures count.
TEST(FrameFlow, PicturesSentAfterAReportPauseCaptureAtTheSixth) {
    FrameFlow flow;
    flow.sent();
    EXPECT_TRUE(flow.backlogged(FrameFlow::kCaptureBacklog + 1));
    flow.delivered(1);
    EXPECT_FALSE(flow.backlogged(FrameFlow::kCaptureBacklog + 1));
    for (std::uint64_t n = 1; n < FrameFlow::kMaxPicturesInFlight; ++n) {
        flow.sent();
        EXPECT_FALSE(flow.backlogged(0)) << n << " in flight";
    }
    flow.sent();
    EXPECT_TRUE(flow.backlogged(0));
    flow.delivered(2);
    EXPECT_FALSE(flow.backlogged(0));
}

}  // namespace
