// A partner that vanishes without closing anything: the loopback of the
// test's private network namespace goes down under a live link.
#include "decode/openh264_decoder.hpp"
#include "platform/wall_clock.hpp"
#include "measure_pair.hpp"
#include "netns.hpp"
#include "network/auth_gate.hpp"
#include "network/data_channel.hpp"
#include "peer_fixture.hpp"
#include "session_fixture.hpp"
#include "runtime/task.hpp"
#include "stream/screen_encoder.hpp"
#include "stream/view.hpp"
#include "support/fakes/fake_capturer.hpp"
#include "support/fakes/fake_injector.hpp"
#include "support/screen_content.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using namespace remote_desktop_core;
using namespace remote_desktop_core::network;
using namespace std::chrono_literals;
using runtime::Task;
using test::connect_pair;
using test::no_ice_servers;

// Brings the loopback back up whatever the test did.
struct LoopbackGuard {
    ~LoopbackGuard() { test::set_loopback(true); }
};

Task<bool> wait_until_closed(std::shared_ptr<DataChannel> channel, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!channel->is_closed()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await runtime::sleep_for(20ms);
    }
    co_return true;
}

Task<void> a_silent_partner_closes_both_channels(const WebRtcPeer& host, const WebRtcPeer& viewer,
                                                 log::TestSink& sink) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    LoopbackGuard guard;
    CO_ASSERT_EQ(test::set_loopback(false), "");
    const auto lost_at = std::chrono::steady_clock::now();
    // A sender waiting for the channel's end is woken too.
    auto closed = pair->host.data_channel->wait_closed();
    const bool woken = co_await runtime::with_timeout(20s, std::move(closed));
    EXPECT_TRUE(woken);
    const bool viewer_closed = co_await wait_until_closed(pair->viewer.data_channel, 5s);
    EXPECT_TRUE(viewer_closed);
    std::printf("dead link noticed after %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count());
    EXPECT_EQ(sink.count("WebRTC link lost: no answer from the partner"), 2u);
    // Sends fail and the incoming queue has ended.
    EXPECT_FALSE(pair->host.data_channel->send({3}));
    auto incoming = pair->viewer.data_channel->take_incoming();
    CO_ASSERT_TRUE(incoming);
    auto end = co_await runtime::with_timeout(1s, incoming->recv());
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    co_await pair->host.peer_connection->close();
    co_await pair->viewer.peer_connection->close();
}

// Nothing is sent during or after the stall until the one message, `then` after the link is back.
Task<void> a_short_stall_keeps_the_link(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink,
                                        std::chrono::milliseconds into, std::chrono::milliseconds stall,
                                        std::chrono::milliseconds then) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto incoming = pair->viewer.data_channel->take_incoming();
    CO_ASSERT_TRUE(incoming);
    co_await runtime::sleep_for(into);
    {
        LoopbackGuard guard;
        CO_ASSERT_EQ(test::set_loopback(false), "");
        co_await runtime::sleep_for(stall);
    }
    co_await runtime::sleep_for(then);
    // The message sent after the stall still arrives, and nothing was lost.
    CO_ASSERT_TRUE(pair->host.data_channel->send({3, 'o', 'k'}));
    auto got = co_await runtime::with_timeout(15s, incoming->recv());
    CO_ASSERT_TRUE(got);
    CO_ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->bytes.size(), 3u);
    EXPECT_FALSE(pair->host.data_channel->is_closed());
    EXPECT_EQ(sink.count("WebRTC link lost: no answer from the partner"), 0u);
    co_await pair->host.peer_connection->close();
    co_await pair->viewer.peer_connection->close();
}

// Keeps the channel's buffers full, so its sending thread is inside the stack
// when the link dies.
Task<void> keep_sending(std::shared_ptr<DataChannel> channel) {
    const std::vector<std::uint8_t> chunk(kMaxMessage, 3);
    while (channel->is_open()) {
        co_await channel->wait_buffered_at_most(FrameFlow::kSendBacklog);
        if (!channel->send(chunk)) co_return;
    }
}

// Seconds a close of `connection` took.
Task<double> timed_close(std::shared_ptr<PeerConnection> connection) {
    const auto start = std::chrono::steady_clock::now();
    co_await connection->close();
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Task<void> a_dead_link_closes_in_time(const WebRtcPeer& host, const WebRtcPeer& viewer,
                                      std::chrono::seconds down, log::TestSink& sink) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto sending = runtime::TaskHandle::spawn(keep_sending(pair->host.data_channel));
    co_await runtime::sleep_for(500ms);
    {
        LoopbackGuard guard;
        CO_ASSERT_EQ(test::set_loopback(false), "");
        co_await runtime::sleep_for(down);
        const double host_s = co_await timed_close(pair->host.peer_connection);
        const double viewer_s = co_await timed_close(pair->viewer.peer_connection);
        std::printf("after %lld s of a dead link: host closed in %.2f s, viewer in %.2f s\n",
                    static_cast<long long>(down.count()), host_s, viewer_s);
        EXPECT_LT(host_s, 2.0);
        EXPECT_LT(viewer_s, 2.0);
        // Within the bound because the pipeline stopped, not because the wait gave up on it.
        EXPECT_EQ(sink.count("WebRTC pipeline did not stop within 1500 ms, left to stop by itself"), 0u);
    }
    sending.abort();
    // The same host takes the next viewer.
    auto next = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(next);
    co_await next->host.peer_connection->close();
    co_await next->viewer.peer_connection->close();
}

Task<void> a_closed_session_reaches_the_partner(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    co_await pair->host.peer_connection->close();
    const bool viewer_closed = co_await wait_until_closed(pair->viewer.data_channel, 5s);
    EXPECT_TRUE(viewer_closed);
    co_await pair->viewer.peer_connection->close();
}

// Input still waiting behind a slow injector when the link dies belongs to a
// session that is over: it is discarded, and the key still down is released.
Task<void> a_dead_link_ends_its_input(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink) {
    using input::InputEvent;
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto record = std::make_shared<test::FakeInjector::Record>();
    record->delay = 100ms;
    auto host_side = pair->host.start_receiving(std::make_unique<test::FakeInjector>(record),
                                                AuthGate::create(test::password_hash()));
    CO_ASSERT_TRUE(host_side);
    auto viewer_side = pair->viewer.start_receiving(nullptr, nullptr);
    CO_ASSERT_TRUE(viewer_side);
    CO_ASSERT_TRUE(co_await pair->viewer.send_auth(test::kPassword));
    auto granted = co_await AuthWatch::wait(std::move(viewer_side->auth), 10s);
    CO_ASSERT_TRUE(granted) << granted.error().to_string();

    // 30 s of input at 100 ms an event: far more than the link takes to be declared lost.
    const InputEvent key{InputEvent::KeyDown{"a", {false, false, false, false}}};
    CO_ASSERT_TRUE(co_await pair->viewer.send_input(key));
    constexpr int kMoves = 300;
    for (int i = 0; i < kMoves; ++i) CO_ASSERT_TRUE(co_await pair->viewer.send_input(InputEvent{InputEvent::MouseMove{i, i}}));
    // A few applied: by then every event has long reached the host.
    CO_WAIT_UNTIL(record->applied() >= 3, 5s);
    CO_ASSERT_TRUE(record->applied() >= 3);

    LoopbackGuard guard;
    CO_ASSERT_EQ(test::set_loopback(false), "");
    const bool closed = co_await runtime::with_timeout(30s, pair->host.data_channel->wait_closed());
    CO_ASSERT_TRUE(closed);
    // The injector is let go once the release is applied.
    CO_WAIT_UNTIL(record->gone(), 5s);
    CO_ASSERT_TRUE(record->gone());
    EXPECT_TRUE(sink.contains(log::Level::Info, "Отпущено клавиш и кнопок, оставшихся нажатыми: 1"));
    const std::size_t at_end = record->applied();
    co_await runtime::sleep_for(1s);
    EXPECT_EQ(record->applied(), at_end) << "input applied after the link was lost";

    const auto applied = record->snapshot();
    CO_ASSERT_TRUE(applied.size() >= 2);
    EXPECT_EQ(applied.front(), key);
    EXPECT_EQ(applied.back(), (InputEvent{InputEvent::KeyUp{"a", {false, false, false, false}}}));
    // Every move was either applied before the end or discarded at it.
    const std::size_t moves = applied.size() - 2;
    EXPECT_LT(moves, static_cast<std::size_t>(kMoves));
    EXPECT_TRUE(sink.contains(log::Level::Info, fmt::format("Сессия окончена: {} событий ввода не применено — отброшены",
                                                            kMoves - moves)))
        << moves << " moves applied";
    co_await pair->host.peer_connection->close();
    co_await pair->viewer.peer_connection->close();
}

// A screen that changes on every capture, each picture stamped with the time of its capture.
constexpr std::uint32_t kScreenW = 640, kScreenH = 480;
std::unique_ptr<test::FakeCapturer> ticking_screen() {
    auto rects = std::make_shared<test::MovingRectangles>(kScreenW, kScreenH, true);
    return std::make_unique<test::FakeCapturer>(
        kScreenW, kScreenH, [rects](std::uint64_t) -> Result<capture::CaptureFrame> {
            return rects->next(platform::wall_clock_ms());
        });
}

// The whole video path over the real link; the viewer's latest-frame slot is
// watched for what it shows once the link is back. The stall begins `into`
// after the channels opened.
Task<void> after_a_stall_only_the_present_is_shown(const WebRtcPeer& host, const WebRtcPeer& viewer,
                                                   std::chrono::milliseconds into) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    const auto opened = std::chrono::steady_clock::now();
    auto viewing = pair->viewer.start_receiving(nullptr, nullptr);
    CO_ASSERT_TRUE(viewing);
    auto reports = pair->host.start_receiving(nullptr, nullptr);
    CO_ASSERT_TRUE(reports);
    auto encoder = stream::ScreenEncoder::create(kScreenW, kScreenH, 2'000'000);
    CO_ASSERT_TRUE(encoder);
    auto decoder = decode::OpenH264Decoder::create();
    CO_ASSERT_TRUE(decoder);
    auto built = stream::StreamPipeline::create(ticking_screen(),
                                                std::make_unique<stream::ScreenEncoder>(std::move(*encoder)), 30,
                                                pair->host.capture_backlogged());
    auto view = stream::spawn_view_pipeline(std::move(viewing->video),
                                            std::make_unique<decode::OpenH264Decoder>(std::move(*decoder)));
    auto sending = runtime::TaskHandle::spawn(test::send_pictures(std::move(built.output), pair->host));
    auto piping = stream::StreamPipeline::start(std::move(built.pipeline));
    stream::LatestFrame& latest = view.latest;
    const auto streaming_by = std::chrono::steady_clock::now() + 10s;
    while (latest.seq() < 30 && std::chrono::steady_clock::now() < streaming_by) co_await runtime::sleep_for(10ms);
    CO_ASSERT_TRUE(latest.seq() >= 30u);
    const auto stall_at = opened + into;
    if (std::chrono::steady_clock::now() < stall_at) co_await runtime::sleep_for(stall_at - std::chrono::steady_clock::now());
    {
        LoopbackGuard guard;
        CO_ASSERT_EQ(test::set_loopback(false), "");
        co_await runtime::sleep_for(5s);
    }
    const std::uint64_t back = platform::wall_clock_ms();
    std::uint64_t seen = latest.seq(), oldest = 0;
    std::optional<std::uint64_t> first_fresh;
    std::uint64_t fresh_at = 0;
    // Watched for a second past the first fresh picture. Where the stall swallowed a consent check, both
    // sides fail and the link carries again only after libnice's next check and SCTP's next
    // retransmission, up to about 11 s after it came back.
    while (platform::wall_clock_ms() < (first_fresh ? fresh_at + 1000 : back + 15000)) {
        if (latest.seq() != seen) {
            auto shown = latest.get();
            seen = shown->seq;
            const std::uint64_t age = platform::wall_clock_ms() - shown->picture->timestamp;
            oldest = std::max(oldest, age);
            if (!first_fresh && shown->picture->timestamp >= back) {
                first_fresh = age;
                fresh_at = platform::wall_clock_ms();
            }
        }
        co_await runtime::sleep_for(2ms);
    }
    std::printf("after a 5 s stall: oldest picture shown %llu ms old, first fresh one after %lld ms, %lld ms after the "
                "link came back\n",
                static_cast<unsigned long long>(oldest), first_fresh ? static_cast<long long>(*first_fresh) : -1LL,
                first_fresh ? static_cast<long long>(fresh_at - back) : -1LL);
    // The slot is looked at every 2 ms: what it shows is at most that much older than when it was stored.
    EXPECT_LE(oldest, 1000u + 20u);
    CO_ASSERT_TRUE(first_fresh);
    EXPECT_LE(*first_fresh, 1000u);
    piping.abort();
    sending.abort();
    co_await pair->host.peer_connection->close();
    co_await pair->viewer.peer_connection->close();
}

class LinkLossTest : public ::testing::Test {
protected:
    log::TestSink sink;
    WebRtcPeer host{no_ice_servers()};
    WebRtcPeer viewer{no_ice_servers()};
};

TEST_F(LinkLossTest, ASilentPartnerEndsTheChannelOnBothSides) {
    auto limits = test::short_timeouts();
    limits.link_loss_grace = 1s;
    runtime::ScopedTimeouts scoped(limits);
    runtime::block_on(a_silent_partner_closes_both_channels(host, viewer, sink));
}

TEST_F(LinkLossTest, ADeadLinkDiscardsTheInputStillWaitingAndReleasesWhatIsDown) {
    auto limits = test::short_timeouts();
    limits.link_loss_grace = 1s;
    // Nothing is shed for lag: whatever waits at the end is still queued.
    limits.input_lag = 60s;
    runtime::ScopedTimeouts scoped(limits);
    runtime::block_on(a_dead_link_ends_its_input(host, viewer, sink));
}

TEST_F(LinkLossTest, AStallOfAFewSecondsKeepsTheLink) {
    auto limits = test::short_timeouts();
    limits.link_loss_grace = 20s;
    runtime::ScopedTimeouts scoped(limits);
    runtime::block_on(a_short_stall_keeps_the_link(host, viewer, sink, 0ms, 4s, 0ms));
}

// Longer than libnice's 10 s consent lifetime: both sides fail, and in a
// session where nothing is sent neither would hear from the other again.
TEST_F(LinkLossTest, AStallThatFailsBothSidesIsOutlived) {
    auto limits = test::short_timeouts();
    limits.link_loss_grace = 30s;
    runtime::ScopedTimeouts scoped(limits);
    runtime::block_on(a_short_stall_keeps_the_link(host, viewer, sink, 0ms, 12s, 0ms));
}

// The message goes out past libnice's consent deadline, 10 s after connecting.
// Fails about one run in three: when only the offering side's consent lapses
// in a session where nothing is sent, no data comes from the partner to
// select the pair again, and the offering side stays failed until the grace
// ends it.
TEST_F(LinkLossTest, DISABLED_AnIdleSessionOutlivesAStallThatEndsTheConsent) {
    runtime::ScopedTimeouts scoped(test::short_timeouts());
    runtime::block_on(a_short_stall_keeps_the_link(host, viewer, sink, 3s, 5s, 4s));
}

TEST_F(LinkLossTest, TheViewerLearnsThatTheHostEndedTheSession) {
    runtime::ScopedTimeouts scoped(test::short_timeouts());
    runtime::block_on(a_closed_session_reaches_the_partner(host, viewer));
}

// Whenever the stall begins, the session outlives it.
class ShortStallTest : public LinkLossTest, public ::testing::WithParamInterface<int> {};

TEST_P(ShortStallTest, AfterAShortStallNoStalePictureIsShownAndAFreshOneComesAtOnce) {
    runtime::ScopedTimeouts scoped(test::short_timeouts());
    runtime::block_on(after_a_stall_only_the_present_is_shown(host, viewer, std::chrono::milliseconds(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(MillisecondsAfterOpening, ShortStallTest, ::testing::Values(1000, 3000));

// Down for less than the loss takes to be declared, and for longer.
class DeadLinkCloseTest : public LinkLossTest, public ::testing::WithParamInterface<int> {};

TEST_P(DeadLinkCloseTest, ACloseAfterADeadLinkEndsInTimeAndTheHostTakesTheNextViewer) {
    runtime::ScopedTimeouts scoped(test::short_timeouts());
    runtime::block_on(a_dead_link_closes_in_time(host, viewer, std::chrono::seconds(GetParam()), sink));
}

INSTANTIATE_TEST_SUITE_P(Seconds, DeadLinkCloseTest, ::testing::Values(20, 60));

}  // namespace
