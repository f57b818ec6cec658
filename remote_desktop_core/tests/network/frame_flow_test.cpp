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

}  // namespace
