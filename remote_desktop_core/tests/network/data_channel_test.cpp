/*
 * Integration tests that connect a host and a viewer WebRtcPeer and check the data channel's
 * behaviour: sends refused before open and after close, messages of any size rebuilt whole and in
 * order, concurrent senders whose fragments must not mix, close reaching the partner, backlog
 * waiting and descriptor leaks. Each test body is a Task<void> coroutine that a TEST_F drives to
 * completion with runtime::block_on, so the fixture's peers outlive it. Inside coroutines, fatal
 * checks use CO_ASSERT_* so that a failure ends the body with co_return. receive_whole passes raw
 * channel messages through a FragmentJoiner and keeps only whole messages.
 */
#include "network/data_channel.hpp"

#include "network/wire_fragments.hpp"
#include "peer_fixture.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <dirent.h>

namespace {

using namespace remote_desktop_core;
using namespace remote_desktop_core::network;
using namespace std::chrono_literals;
using runtime::Task;
using test::connect_pair;
using test::no_ice_servers;
using Bytes = std::vector<std::uint8_t>;

// Deterministic bytes, so a received message can be compared with a freshly built copy. The i /
// 257 term shifts each later block: byte 1 is seed+31 while byte 257 is seed+32, so a fragment
// delivered in the wrong place does not match by chance.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 257);
    return b;
}

// Counts the entries in /proc/self/fd, including the directory's own handle. Callers only compare
// two counts, so that constant offset cancels out. The result is 0 if the directory cannot be
// opened.
std::size_t open_fds() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

class DataChannelTest : public ::testing::Test {
protected:
    log::TestSink sink;
    runtime::ScopedTimeouts limits{test::short_timeouts()};
    WebRtcPeer host{no_ice_servers()};
    WebRtcPeer viewer{no_ice_servers()};
};

// A session made by create_offer alone has a channel that is not open yet. Both a small send and a
// 200000-byte send must fail, and send_auth must report the same cause wrapped as a network error.
Task<void> sends_before_open_fail_cleanly(const WebRtcPeer& host) {
    auto offer = co_await host.create_offer();
    CO_ASSERT_TRUE(offer);
    const auto& session = offer->session;
    CO_ASSERT_FALSE(session.data_channel->is_open());
    const auto small = session.data_channel->send({3, 'p', 'w'});
    CO_ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "channel is not open");
    EXPECT_FALSE(session.data_channel->send(pattern(200000, 1)));
    auto auth = co_await session.send_auth("secret");
    CO_ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().to_string(), "Network error: Не удалось отправить пароль: channel is not open");
}

TEST_F(DataChannelTest, SendsBeforeTheChannelIsOpenFailWithoutACrash) {
    runtime::block_on(sends_before_open_fail_cleanly(host));
}

// Every message the viewer receives, joined from fragments where needed.
Task<std::vector<Bytes>> receive_whole(runtime::Receiver<ChannelMessage>& incoming, std::size_t count) {
    std::vector<Bytes> out;
    FragmentJoiner joiner;
    // Stops early when recv times out (!m) or the queue has ended (!*m), so the result can be
    // shorter than count. Callers check its size.
    while (out.size() < count) {
        auto m = co_await runtime::with_timeout(5s, incoming.recv());
        if (!m || !*m) break;
        // One push can finish several messages or none. A Dropped outcome is recorded as a failure
        // but does not stop the loop.
        for (auto& outcome : joiner.push((*m)->bytes)) {
            if (auto* whole = std::get_if<FragmentJoiner::Whole>(&outcome)) {
                const auto bytes = whole->bytes();
                out.emplace_back(bytes.begin(), bytes.end());
            }
            if (std::holds_alternative<FragmentJoiner::Dropped>(outcome)) ADD_FAILURE() << "dropped";
        }
    }
    co_return out;
}

Task<void> large_messages_arrive_whole(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    // The incoming queue can be taken only once; the second call below must come back empty.
    auto incoming = pair->viewer.data_channel->take_incoming();
    CO_ASSERT_TRUE(incoming);
    EXPECT_FALSE(pair->viewer.data_channel->take_incoming());

    // An empty message would shut webrtcbin's channel; it is refused instead.
    EXPECT_FALSE(pair->host.data_channel->send({}));
    EXPECT_TRUE(pair->host.data_channel->is_open());
    // The sizes sit on both sides of kMaxMessage, so one fits a single message and the next needs
    // fragments. 1 MiB needs many fragments, and the final 10-byte message shows that order holds
    // after the large ones.
    const std::vector<Bytes> messages = {
        pattern(1, 1), pattern(kMaxMessage, 2), pattern(kMaxMessage + 1, 3),
        pattern(1u << 20, 4), pattern(10, 6),
    };
    for (const auto& m : messages) {
        auto sent = pair->host.data_channel->send(m);
        CO_ASSERT_TRUE(sent) << sent.error();
    }
    auto received = co_await receive_whole(*incoming, messages.size());
    CO_ASSERT_EQ(received.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(received[i] == messages[i]) << "message " << i;
}

TEST_F(DataChannelTest, MessagesOfAnySizeArriveWholeAndInOrder) {
    runtime::block_on(large_messages_arrive_whole(host, viewer));
}

Task<void> concurrent_senders_never_interleave_fragments(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto incoming = pair->viewer.data_channel->take_incoming();
    CO_ASSERT_TRUE(incoming);
    // Each message is identified by its size: 200000 bytes for the big sender and 2 bytes for the
    // small one. Each sender's own sequence must arrive in order and intact.
    constexpr int kPerSender = 20;
    auto channel = pair->host.data_channel;
    auto big = [channel]() -> Task<void> {
        for (int i = 0; i < kPerSender; ++i) {
            EXPECT_TRUE(channel->send(pattern(200000, static_cast<std::uint8_t>(i))));
            // Yields after each send so the two senders alternate on the same channel.
            co_await runtime::sleep_for(0ms);
        }
    };
    auto small = [channel]() -> Task<void> {
        for (int i = 0; i < kPerSender; ++i) {
            EXPECT_TRUE(channel->send(Bytes{2, static_cast<std::uint8_t>(i)}));
            co_await runtime::sleep_for(0ms);
        }
    };
    // Both senders run concurrently and must both finish before reading, so every message is
    // already queued when receive_whole starts.
    auto a = runtime::TaskHandle::spawn(big());
    auto b = runtime::TaskHandle::spawn(small());
    co_await a.join();
    co_await b.join();
    auto received = co_await receive_whole(*incoming, 2 * kPerSender);
    CO_ASSERT_EQ(received.size(), 2u * kPerSender);
    int next_big = 0;
    int next_small = 0;
    for (const auto& m : received) {
        if (m.size() == 200000) {
            EXPECT_TRUE(m == pattern(200000, static_cast<std::uint8_t>(next_big)));
            ++next_big;
        } else {
            EXPECT_EQ(m, (Bytes{2, static_cast<std::uint8_t>(next_small)}));
            ++next_small;
        }
    }
}

TEST_F(DataChannelTest, ConcurrentSendersNeverInterleaveFragments) {
    runtime::block_on(concurrent_senders_never_interleave_fragments(host, viewer));
}

Task<void> close_is_noticed_and_later_sends_fail(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto incoming = pair->viewer.data_channel->take_incoming();
    CO_ASSERT_TRUE(incoming);
    EXPECT_TRUE(pair->host.data_channel->send({1, 2}));
    // Taken before the close: a message still in flight when the channel is
    // reset is not guaranteed to arrive.
    auto first = co_await runtime::with_timeout(2s, incoming->recv());
    CO_ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->bytes.size(), 2u);

    co_await pair->host.peer_connection->close();
    EXPECT_TRUE(pair->host.peer_connection->is_closed());
    // The partner notices at once because the channel is closed first.
    const bool closed = co_await test::wait_closed(pair->viewer.data_channel, 2s);
    EXPECT_TRUE(closed);
    // Then the queue ends.
    auto end = co_await runtime::with_timeout(2s, incoming->recv());
    CO_ASSERT_TRUE(end);
    // The recv returned before the timeout (end is set) and gave no message, which means the queue
    // has ended.
    EXPECT_FALSE(*end);

    auto frame = pair->host.data_channel->send({1, 0});
    CO_ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), "channel is not open");
    auto back = co_await pair->viewer.send_auth("x");
    CO_ASSERT_FALSE(back);
    EXPECT_EQ(back.error().to_string(), "Network error: Не удалось отправить пароль: channel is not open");
    // A second close and a wait on a closed channel return at once.
    co_await pair->host.peer_connection->close();
    co_await pair->host.data_channel->wait_buffered_at_most(0);
    co_await pair->viewer.peer_connection->close();
}

TEST_F(DataChannelTest, CloseReachesThePartnerAndLaterSendsFail) {
    runtime::block_on(close_is_noticed_and_later_sends_fail(host, viewer));
}

Task<void> last_handle_closes(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto viewer_channel = pair->viewer.data_channel;
    // Replacing the host session drops its handles. When those are the last ones, the connection
    // must close by itself, and the viewer's channel has to see that.
    pair->host = WebRtcSession{};
    const bool closed = co_await test::wait_closed(viewer_channel, 2s);
    EXPECT_TRUE(closed);
}

TEST_F(DataChannelTest, ReleasingTheLastHandleClosesTheConnection) {
    runtime::block_on(last_handle_closes(host, viewer));
}

Task<void> backlog_wait(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto incoming = pair->viewer.data_channel->take_incoming();
    CO_ASSERT_TRUE(incoming);
    constexpr std::size_t kCount = 128;  // 8 MiB in one burst
    for (std::size_t i = 0; i < kCount; ++i) {
        CO_ASSERT_TRUE(pair->host.data_channel->send(pattern(kMaxMessage, 9)));
    }
    // After the burst, the sender waits until at most kSendBacklog bytes remain buffered.
    // Receiving all kCount afterwards shows that waiting lost nothing.
    co_await pair->host.data_channel->wait_buffered_at_most(FrameFlow::kSendBacklog);
    EXPECT_LE(pair->host.data_channel->buffered_amount(), FrameFlow::kSendBacklog);
    auto received = co_await receive_whole(*incoming, kCount);
    EXPECT_EQ(received.size(), kCount);
}

TEST_F(DataChannelTest, TheSenderWaitsUntilTheBacklogDrainsBelowTheLimit) {
    runtime::block_on(backlog_wait(host, viewer));
}

Task<void> cycles(const WebRtcPeer& host, const WebRtcPeer& viewer, int n) {
    for (int i = 0; i < n; ++i) {
        auto pair = co_await connect_pair(host, viewer);
        CO_ASSERT_TRUE(pair);
        co_await pair->host.peer_connection->close();
        co_await pair->viewer.peer_connection->close();
    }
}

// Two warm-up cycles run before the baseline, so one-time setup is not counted as a leak. Eight
// more cycles then have to return to within two descriptors of the baseline.
TEST_F(DataChannelTest, ConnectionsLeaveNoDescriptorsBehind) {
    runtime::block_on(cycles(host, viewer, 2));
    const std::size_t before = open_fds();
    runtime::block_on(cycles(host, viewer, 8));
    // GStreamer's threads let go of their descriptors a moment after the close
    // returns (longer on a loaded machine); a real leak never drains.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 s, so descriptors that are released late still count as
    // freed, while a steady excess fails the final check.
    while (open_fds() > before + 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(open_fds(), before + 2);
}

}  // namespace
