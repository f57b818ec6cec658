#include "network/frame_flow.hpp"

#include "stream/picture_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>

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
        for (std::uint64_t i = 0; i < c.sent; ++i) flow.sent(1000);
        for (const auto r : c.reports) flow.delivered(r);
        EXPECT_EQ(flow.in_flight(), c.in_flight) << c.sent << " sent, " << c.reports.size() << " reports";
    }
}

// A picture whose send failed leaves the flight; one the viewer already
// claimed stays counted.
TEST(FrameFlow, AWithdrawnPictureIsNoLongerInFlight) {
    FrameFlow flow;
    flow.sent(1000);
    flow.sent(2000);
    flow.withdrawn();
    EXPECT_EQ(flow.in_flight(), 1u);
    flow.delivered(2);
    EXPECT_EQ(flow.in_flight(), 0u);
    EXPECT_FALSE(flow.backlogged(0));
    flow.withdrawn();
    EXPECT_EQ(flow.in_flight(), 0u);
    flow.sent(500);
    EXPECT_EQ(flow.in_flight(), 1u);
}

// A viewer that never reported is judged by the bytes the channel holds,
// however many pictures are in flight; its first report ends that.
TEST(FrameFlow, WithoutReportsBackloggedAbove64KiBBuffered) {
    struct Case {
        std::uint64_t sent;
        std::uint64_t buffered;
        bool backlogged;
    };
    const Case cases[] = {{0, 0, false}, {100, 65'536, false}, {0, 65'537, true}, {3, std::uint64_t{1} << 30, true}};
    for (const auto& c : cases) {
        FrameFlow flow;
        for (std::uint64_t i = 0; i < c.sent; ++i) flow.sent(100);
        EXPECT_EQ(flow.backlogged(c.buffered), c.backlogged) << c.sent << " sent, " << c.buffered << " buffered";
    }
    FrameFlow flow;
    flow.sent(100);
    flow.delivered(1);
    EXPECT_FALSE(flow.backlogged(FrameFlow::kCaptureBacklog + 1));
}

// A viewer that acknowledges at once but lies about nothing else still
// cannot make the host keep more than a bounded record of pictures.
TEST(FrameFlow, PicturesInFlightStayBoundedWhateverTheBytes) {
    FrameFlow flow;
    const auto t0 = FrameFlow::Clock::now();
    // A large picture reported at once: the link looks as fast as can be.
    flow.sent(1'000'000, t0);
    flow.delivered(1, t0 + std::chrono::microseconds(1));
    std::uint64_t sent = 1;
    while (!flow.backlogged(0, t0 + std::chrono::milliseconds(1)) && sent < 1000) {
        flow.sent(1, t0 + std::chrono::milliseconds(1));
        ++sent;
    }
    EXPECT_EQ(flow.in_flight(), FrameFlow::kMaxPicturesInFlight);
}

// A link of a given rate and round trip with a bottleneck queue of its own,
// and a host that captures one picture per frame interval unless the flow
// says the link is behind, sized as the encoder would at the stream's rate
// for what the flow learnt. Time runs in 1 ms steps.
struct SimulatedLink {
    using Clock = FrameFlow::Clock;
    struct Phase {
        double seconds;
        double bitrate;  // what the link carries, bit/s
    };
    double round_trip_ms = 40;
    double fps = 30;
    // The encoder's picture: this share of a frame interval at the stream's
    // rate, and no smaller than the content allows at the largest quantiser.
    double picture_share = 1.0;
    double smallest_picture = 200;
    // From capture to the send.
    double encode_ms = 0;
    // Every fifth report comes this much late; reports come in order, so
    // the next ones come close after it.
    double report_lateness_ms = 0;

    struct Result {
        // Per phase: what the flow said the link carries at its end, and the
        // worst time a picture of its last half took from capture to the viewer.
        std::vector<double> learnt;
        std::vector<double> worst_age_ms;
        std::vector<double> pictures_per_s;
        std::vector<std::uint64_t> window;
    };

    Result run(const std::vector<Phase>& phases) const {
        FrameFlow flow;
        const Clock::time_point t0{};
        struct Report {
            double at_ms;
            std::uint64_t count;
        };
        std::deque<Report> reports;
        std::deque<std::pair<double, double>> shown;  // captured at, arrived at (ms)
        double link_free_ms = 0, next_capture_ms = 0, now = 0;
        std::uint64_t sent = 0;
        // The picture being encoded, while `encoding`.
        bool encoding = false;
        double captured_ms = 0, bytes = 0;
        Result out;
        for (const Phase& phase : phases) {
            const double end = now + phase.seconds * 1000;
            double worst = 0;
            int pictures = 0;
            for (; now < end; now += 1) {
                const auto at = t0 + std::chrono::microseconds(static_cast<long long>(now * 1000));
                while (!reports.empty() && reports.front().at_ms <= now) {
                    flow.delivered(reports.front().count, at);
                    reports.pop_front();
                }
                if (encoding && now >= captured_ms + encode_ms) {
                    // The bottleneck sends in order at its rate; the viewer reports at once.
                    link_free_ms = std::max(link_free_ms, now + round_trip_ms / 4) + bytes * 8 * 1000 / phase.bitrate;
                    const double arrived = link_free_ms + round_trip_ms / 4;
                    const double late = sent % 5 == 2 ? report_lateness_ms : 0.0;
                    reports.push_back(Report{arrived + round_trip_ms / 2 + late, ++sent});
                    flow.sent(static_cast<std::size_t>(bytes), at);
                    if (now > end - phase.seconds * 500) {
                        worst = std::max(worst, arrived - captured_ms);
                        ++pictures;
                    }
                    encoding = false;
                }
                // Checked again every 5 ms while behind, as capture does.
                if (encoding || now < next_capture_ms) continue;
                if (flow.backlogged(0, at)) {
                    next_capture_ms = now + 5;
                    continue;
                }
                next_capture_ms = now + 1000 / fps;
                const double rate = stream_bitrate(flow.link_bitrate());
                encoding = true;
                captured_ms = now;
                bytes = std::max(smallest_picture, picture_share * rate / 8 / fps);
            }
            out.learnt.push_back(flow.link_bitrate());
            out.worst_age_ms.push_back(worst);
            out.pictures_per_s.push_back(pictures / (phase.seconds / 2));
            out.window.push_back(flow.window_bytes());
        }
        return out;
    }

    static std::uint32_t stream_bitrate(std::uint32_t link) { return remote_desktop_core::stream::stream_bitrate(link); }
};

// Links slower than the stream: the flow learns what each carries, keeps
// about a round trip's worth plus one picture in flight, and so the picture
// waits behind at most that, however slow the link; the stream's rate
// follows (a quarter above it, never below the floor).
TEST(FrameFlow, LearnsTheLinksRateAndKeepsARoundTripPlusOnePictureInFlight) {
    struct Case {
        double bitrate;
        double round_trip_ms;
        double picture_share;  // the encoder's pictures against what it aims at
    };
    const Case cases[] = {
        {500'000, 40, 1.0},   {1'500'000, 40, 1.0}, {500'000, 100, 1.0},
        {250'000, 40, 1.0},   {150'000, 40, 1.0},   // below the floor the stream sends fewer pictures
        {500'000, 40, 2.0},   // content coded at twice the aim (largest quantiser)
    };
    for (const Case& c : cases) {
        SimulatedLink link;
        link.round_trip_ms = c.round_trip_ms;
        link.picture_share = c.picture_share;
        const auto r = link.run({{20, c.bitrate}});
        const std::string what = std::to_string(static_cast<int>(c.bitrate)) + " bit/s, " +
                                 std::to_string(static_cast<int>(c.round_trip_ms)) + " ms, pictures x" +
                                 std::to_string(c.picture_share);
        EXPECT_NEAR(r.learnt[0], c.bitrate, 0.3 * c.bitrate) << what;
        // A round trip's worth at what was learnt, plus the picture that told
        // the round trip and one more, of what the stream aims at.
        const double aim = std::max(c.picture_share * SimulatedLink::stream_bitrate(r.learnt[0]) / 8 / link.fps, 200.0);
        const double round_trip = r.learnt[0] / 8 * c.round_trip_ms / 1000;
        EXPECT_GE(static_cast<double>(r.window[0]), round_trip + aim) << what;
        EXPECT_LE(static_cast<double>(r.window[0]), round_trip + 2.5 * aim) << what;
        // The picture's time to the viewer: half a round trip, its own bytes,
        // and at most about one more picture ahead of it.
        const double own_ms = aim * 8 * 1000 / c.bitrate;
        EXPECT_LT(r.worst_age_ms[0], c.round_trip_ms / 2 + 2 * own_ms + 10) << what;
        EXPECT_GT(r.pictures_per_s[0], 0.6 * c.bitrate / 8 / aim) << what;
    }
}

// Busy content whose pictures cannot get smaller than the link carries in a
// third of a second: each goes when the link is about to finish the last,
// so it waits behind nothing, and the link is kept busy all the same.
TEST(FrameFlow, LargePicturesReachTheLinkAsItFinishesTheLast) {
    struct Case {
        double bitrate;
        double round_trip_ms;
        double picture;
        double encode_ms;
    };
    const Case cases[] = {
        {500'000, 40, 21'000, 30}, {500'000, 100, 21'000, 30}, {1'500'000, 40, 21'000, 30}, {1'500'000, 40, 40'000, 5},
    };
    for (const Case& c : cases) {
        SimulatedLink link;
        link.round_trip_ms = c.round_trip_ms;
        link.smallest_picture = c.picture;
        link.encode_ms = c.encode_ms;
        const auto r = link.run({{30, c.bitrate}});
        const std::string what = std::to_string(static_cast<int>(c.bitrate)) + " bit/s, " +
                                 std::to_string(static_cast<int>(c.round_trip_ms)) + " ms, " +
                                 std::to_string(static_cast<int>(c.picture)) + " B";
        const double own_ms = c.picture * 8 * 1000 / c.bitrate;
        EXPECT_LT(r.worst_age_ms[0], c.encode_ms + own_ms * 1.3 + c.round_trip_ms / 2) << what;
        EXPECT_GT(r.pictures_per_s[0], 0.9 * c.bitrate / 8 / c.picture) << what;
    }
}

// Reports held up now and then (on the way back, or by a busy host) come
// close together after: the link is still learnt at about what it carries,
// not at the best of the bunched reports, so pictures do not queue behind it.
TEST(FrameFlow, ReportsHeldUpDoNotMakeTheLinkLookFaster) {
    struct Case {
        double bitrate;
        double late_ms;
    };
    const Case cases[] = {{500'000, 0},   {500'000, 30},   {500'000, 60},  {500'000, 100},
                          {1'500'000, 0}, {1'500'000, 30}, {1'500'000, 60}};
    for (const Case& c : cases) {
        SimulatedLink link;
        link.smallest_picture = 10'000;
        link.encode_ms = 20;
        link.report_lateness_ms = c.late_ms;
        const auto r = link.run({{30, c.bitrate}});
        const std::string what = std::to_string(static_cast<int>(c.bitrate)) + " bit/s, reports " +
                                 std::to_string(static_cast<int>(c.late_ms)) + " ms late";
        EXPECT_LE(r.learnt[0], 1.25 * c.bitrate) << what;
        EXPECT_GE(r.learnt[0], 0.8 * c.bitrate) << what;
    }
}

// The link slows down and speeds up again: the flow believes a slower link
// within a few seconds and finds the faster one again by sending a little
// more than it has seen carried; a link faster than the stream shows the
// stream's own rate, the most it is ever given.
TEST(FrameFlow, FollowsTheLinkDownAndBackUp) {
    SimulatedLink link;
    const auto r = link.run({{10, 4'000'000}, {10, 500'000}, {20, 2'000'000}, {10, 300'000}, {20, 10'000'000}});
    ASSERT_EQ(r.learnt.size(), 5U);
    EXPECT_GE(SimulatedLink::stream_bitrate(r.learnt[0]), 2'000'000U);
    EXPECT_NEAR(r.learnt[1], 500'000, 150'000);
    EXPECT_GE(SimulatedLink::stream_bitrate(r.learnt[2]), 1'900'000U);
    EXPECT_NEAR(r.learnt[3], 300'000, 90'000);
    EXPECT_EQ(SimulatedLink::stream_bitrate(r.learnt[4]), remote_desktop_core::stream::kStreamBitrate);
    for (std::size_t i = 0; i < r.worst_age_ms.size(); ++i) {
        EXPECT_LT(r.worst_age_ms[i], 400) << "phase " << i;
        EXPECT_GT(r.pictures_per_s[i], 18) << "phase " << i;
    }
}

// What the stream aims at for what the link was seen to carry.
TEST(FrameFlow, StreamRateIsAQuarterAboveTheLinkBetweenTheFloorAndTheTarget) {
    using remote_desktop_core::stream::stream_bitrate;
    struct Case {
        std::uint32_t link;
        std::uint32_t stream;
    };
    const Case cases[] = {
        {0, 2'000'000},        // not known yet: the full rate
        {400'000, 500'000},    {1'200'000, 1'500'000}, {1'600'000, 2'000'000},
        {50'000'000, 2'000'000}, {100'000, 200'000},  {1, 200'000},
    };
    for (const Case& c : cases) EXPECT_EQ(stream_bitrate(c.link), c.stream) << c.link;
}

}  // namespace
