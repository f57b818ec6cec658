// A partner that vanishes without closing anything: the loopback of the
// test's private network namespace goes down under a live link.
#include "netns.hpp"
#include "network/data_channel.hpp"
#include "peer_fixture.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <chrono>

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

Task<void> a_short_stall_keeps_the_link(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto incoming = pair->viewer.data_channel->take_incoming();
    CO_ASSERT_TRUE(incoming);
    {
        LoopbackGuard guard;
        CO_ASSERT_EQ(test::set_loopback(false), "");
        co_await runtime::sleep_for(4s);
    }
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

TEST_F(LinkLossTest, AStallOfAFewSecondsKeepsTheLink) {
    auto limits = test::short_timeouts();
    limits.link_loss_grace = 20s;
    runtime::ScopedTimeouts scoped(limits);
    runtime::block_on(a_short_stall_keeps_the_link(host, viewer, sink));
}

}  // namespace
