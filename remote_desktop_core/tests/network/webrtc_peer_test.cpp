/*
 * Checks WebRtcPeer end to end over loopback: an offer from one peer, an answer from another, the
 * data channel opening on both sides, and the limits on ICE gathering, bad SDP, extra channels and
 * waiting for a channel. Each test body is a coroutine run to completion with runtime::block_on.
 * The fixture provides a log sink whose lines the tests count, short timeouts and two peers
 * without ICE servers. The tests connect in a fixed order: create_offer on the host, answer_offer
 * on the viewer with that text, set_remote_answer on the host's session, then wait on the viewer's
 * pending session. The last test starts the stack in a child process with GStreamer pointed at an
 * empty plugin directory.
 */
#include "network/webrtc_peer.hpp"

#include "network/webrtc_stack.hpp"
#include "peer_fixture.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace remote_desktop_core;
using namespace remote_desktop_core::network;
using namespace std::chrono_literals;
using log::Level;
using runtime::Task;
using test::connect_pair;
using test::no_ice_servers;

// The tests find these two warnings in the sink by this exact text, so the wording here and in the
// logging code must match.
constexpr const char* kGatheringWarning = "Сбор ICE не завершился за 5 с, отправляем SDP как есть";
constexpr const char* kServersSilent = "Серверы STUN/TURN не ответили за 300 мс, отправляем SDP с адресами этой стороны";

// Replaces the line that starts at the first match of `prefix`, up to and including its CRLF, with
// `replacement`. For example, prefix "a=mid:" with an empty replacement deletes the whole
// "a=mid:…\r\n" line. Only the first match changes, and an absent prefix leaves the text as it
// was.
std::string replace_line(std::string sdp, std::string_view prefix, std::string_view replacement) {
    const auto at = sdp.find(prefix);
    if (at == std::string::npos) return sdp;
    const auto end = sdp.find("\r\n", at);
    sdp.replace(at, end + 2 - at, replacement);
    return sdp;
}

// A UDP socket on loopback that never answers: a STUN server that is down.
class SilentUdpServer {
public:
    int port() const { return socket_.port; }

private:
    // The socket is bound when the object is built and is held unread until it is destroyed, so
    // packets sent to port() get no reply while it lives.
    test::BoundSocket socket_ = test::bound_loopback_socket(SOCK_DGRAM);
};

class WebRtcPeerTest : public ::testing::Test {
protected:
    log::TestSink sink;
    // The short limits hold for the whole test. A test that needs other values sets its own
    // ScopedTimeouts inside the body.
    runtime::ScopedTimeouts limits{test::short_timeouts()};
    WebRtcPeer host{no_ice_servers()};
    WebRtcPeer viewer{no_ice_servers()};
};

// Performs the connection steps one at a time and checks the SDP text and the log after each
// stage.
Task<void> offer_answer_and_channel(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink) {
    auto offer = co_await host.create_offer();
    CO_ASSERT_TRUE(offer) << offer.error().to_string();
    const std::string& offer_sdp = offer->sdp;
    EXPECT_TRUE(offer_sdp.starts_with("v=0\r\n"));
    EXPECT_NE(offer_sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
    EXPECT_NE(offer_sdp.find(" 127.0.0.1 "), std::string::npos) << "candidates gathered before the offer went out";

    auto answer = co_await viewer.answer_offer(offer_sdp);
    CO_ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_NE(answer->sdp.find(" 127.0.0.1 "), std::string::npos);

    auto applied = co_await offer->session.set_remote_answer(answer->sdp);
    CO_ASSERT_TRUE(applied) << applied.error().to_string();
    // The viewer's session comes only after the host has applied the answer. Without that step,
    // the wait runs into the data-channel limit, as a later test shows.
    auto session = co_await std::move(answer->pending).wait();
    CO_ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->data_channel->label(), "remote-desktop");
    // wait_open is needed only for the host's channel. The viewer's channel is expected to be open
    // already when its session is returned.
    const bool open = co_await test::wait_open(offer->session.data_channel);
    EXPECT_TRUE(open);
    EXPECT_TRUE(session->data_channel->is_open());

    EXPECT_TRUE(sink.contains(Level::Info, "WebRTC data channel created: remote-desktop"));
    EXPECT_TRUE(sink.contains(Level::Info, "Remote answer установлен"));
    EXPECT_TRUE(sink.contains(Level::Info, "Received data channel: remote-desktop"));
    // No gathering warning means gathering ended within its limit instead of being cut off.
    EXPECT_EQ(sink.count(kGatheringWarning), 0u);
    co_await offer->session.peer_connection->close();
    co_await session->peer_connection->close();
}

TEST_F(WebRtcPeerTest, OfferAndAnswerOpenTheChannelOnBothSides) {
    runtime::block_on(offer_answer_and_channel(host, viewer, sink));
}

// A STUN or TURN server that does not answer (a LAN without internet access)
// holds the offer up only for the servers' short wait, not the gathering
// limit: this side's own addresses are in, and the text goes out with them.
Task<void> gathering_waits_briefly_for_silent_servers(log::TestSink& sink) {
    // The silent socket must outlive both offers, because the server URLs point to its port.
    SilentUdpServer silent;
    const auto address = "127.0.0.1:" + std::to_string(silent.port());
    const IceServer servers[] = {
        {{"stun:" + address}, std::nullopt, std::nullopt},
        {{"turn:" + address}, "user", "secret"},
    };
    // Each server gets a new peer and a cleared sink, so the warning count belongs to one offer.
    for (const auto& server : servers) {
        const std::string& url = server.urls.front();
        sink.clear();
        WebRtcPeer peer({server});
        const auto start = std::chrono::steady_clock::now();
        auto offer = co_await peer.create_offer();
        const auto took = std::chrono::steady_clock::now() - start;
        CO_ASSERT_TRUE(offer) << url << ": " << offer.error().to_string();
        // The offer must take at least the server-answer wait (300 ms here) and less than the
        // gathering limit (5 s). Together with the single warning, this shows that the shorter
        // wait ended gathering.
        EXPECT_GE(took, runtime::timeouts().ice_server_answer) << url;
        EXPECT_LT(took, runtime::timeouts().ice_gathering) << url;
        EXPECT_EQ(sink.count(kServersSilent), 1u) << url;
        EXPECT_EQ(sink.count(kGatheringWarning), 0u) << url;
        EXPECT_NE(offer->sdp.find(" 127.0.0.1 "), std::string::npos) << url;
        co_await offer->session.peer_connection->close();
    }

    // A new list serves the next connection only.
    WebRtcPeer peer({servers[0]});
    // Replacing the list before any offer means the silent server is never contacted: gathering is
    // complete when create_offer returns, and no warning is logged.
    peer.set_ice_servers(no_ice_servers());
    sink.clear();
    auto next = co_await peer.create_offer();
    CO_ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_TRUE(next->session.peer_connection->ice_gathering_complete());
    EXPECT_EQ(sink.count(kServersSilent), 0u);
    co_await next->session.peer_connection->close();
}

TEST_F(WebRtcPeerTest, SilentStunAndTurnServersHoldTheOfferUpOnlyBriefly) {
    // Widens gathering to 5 s and shortens the server wait to 300 ms, so the two limits lie far
    // enough apart to show which one ended the wait.
    runtime::Timeouts t = test::short_timeouts();
    t.ice_gathering = 5s;
    t.ice_server_answer = 300ms;
    runtime::ScopedTimeouts shorter(t);
    runtime::block_on(gathering_waits_briefly_for_silent_servers(sink));
}

Task<void> gathering_already_complete(log::TestSink& sink) {
    WebRtcPeer peer(no_ice_servers());
    auto offer = co_await peer.create_offer();
    CO_ASSERT_TRUE(offer) << offer.error().to_string();
    CO_ASSERT_TRUE(offer->session.peer_connection->ice_gathering_complete());
    const auto start = std::chrono::steady_clock::now();
    // Gathering is already complete, so the wait must return at once; the 50 ms bound leaves room
    // for scheduling.
    co_await wait_ice_gathering(offer->session.peer_connection);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(sink.count(kGatheringWarning), 0u);
}

TEST_F(WebRtcPeerTest, GatheringAlreadyCompleteEndsTheWaitAtOnce) { runtime::block_on(gathering_already_complete(sink)); }

// Three texts that fail to parse as an offer: an empty one, one that is not SDP, and a session
// header with no media section. Each error must start with the parse-failure prefix.
Task<void> invalid_and_inapplicable_sdp(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    const struct {
        std::string offer;
        std::string error_start;
    } offers[] = {
        {"", "Network error: Invalid offer SDP: "},
        {"hello", "Network error: Invalid offer SDP: "},
        {"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "Network error: Invalid offer SDP: "},
    };
    for (const auto& c : offers) {
        auto answer = co_await viewer.answer_offer(c.offer);
        CO_ASSERT_FALSE(answer) << c.offer;
        EXPECT_TRUE(answer.error().to_string().starts_with(c.error_start)) << answer.error().to_string();
    }

    auto offer = co_await host.create_offer();
    CO_ASSERT_TRUE(offer) << offer.error().to_string();
    // Valid SDP that webrtcbin cannot apply: the section has no mid.
    auto no_mid = co_await viewer.answer_offer(replace_line(offer->sdp, "a=mid:", ""));
    CO_ASSERT_FALSE(no_mid);
    EXPECT_TRUE(no_mid.error().to_string().starts_with("Network error: Failed to set remote description: "))
        << no_mid.error().to_string();

    // An answer that does not parse gets its own prefix, distinct from the offer one and from the
    // apply failures.
    auto bad_answer = co_await offer->session.set_remote_answer("v=0\r\nnonsense\r\n");
    CO_ASSERT_FALSE(bad_answer);
    EXPECT_TRUE(bad_answer.error().to_string().starts_with("Network error: Invalid answer SDP: "));

    auto answer = co_await viewer.answer_offer(offer->sdp);
    CO_ASSERT_TRUE(answer) << answer.error().to_string();
    auto applied = co_await offer->session.set_remote_answer(answer->sdp);
    CO_ASSERT_TRUE(applied) << applied.error().to_string();
    // The same answer again does not fit the connection's state any more.
    auto again = co_await offer->session.set_remote_answer(answer->sdp);
    CO_ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().to_string().starts_with("Network error: Failed to set remote answer: "))
        << again.error().to_string();
    // The session is left as it was: the channel still comes up.
    auto session = co_await std::move(answer->pending).wait();
    CO_ASSERT_TRUE(session) << session.error().to_string();
}

TEST_F(WebRtcPeerTest, InvalidAndInapplicableSdpTextsFailWithTheirTexts) {
    runtime::block_on(invalid_and_inapplicable_sdp(host, viewer));
}

Task<void> second_channel_ignored(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    // The host announces a second channel after the first is open; the viewer is expected to close
    // it and keep the first.
    auto second = pair->host.peer_connection->create_data_channel("second");
    CO_ASSERT_TRUE(second) << second.error();
    auto second_incoming = (*second)->take_incoming();
    CO_ASSERT_TRUE(second_incoming);
    const std::string warning = "Лишний канал данных от собеседника закрыт: second";
    // Polls the sink every 5 ms for up to 5 s, since the warning appears only once the viewer has
    // seen the second channel.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!sink.contains(Level::Warn, warning) && std::chrono::steady_clock::now() < end) {
        co_await runtime::sleep_for(5ms);
    }
    EXPECT_TRUE(sink.contains(Level::Warn, warning));
    // The viewer closes it unread, so it cannot hold anything there.
    auto closed = co_await runtime::with_timeout(3s, second_incoming->recv());
    CO_ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
    EXPECT_EQ(sink.count("Received data channel: second"), 0u);
    EXPECT_EQ(pair->viewer.data_channel->label(), "remote-desktop");
    EXPECT_TRUE(pair->viewer.data_channel->is_open());
    // A send on the first channel still succeeds after the second one was closed.
    EXPECT_TRUE(pair->host.data_channel->send({3, 'x'}));
}

TEST_F(WebRtcPeerTest, ASecondAnnouncedChannelIsClosedUnread) {
    runtime::block_on(second_channel_ignored(host, viewer, sink));
}

Task<void> no_channel_within_the_limit(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    auto offer = co_await host.create_offer();
    CO_ASSERT_TRUE(offer);
    auto answer = co_await viewer.answer_offer(offer->sdp);
    CO_ASSERT_TRUE(answer);
    // The host never applies the answer.
    const auto start = std::chrono::steady_clock::now();
    // The answer never reaches the host, so no channel arrives and wait fails on its limit. With
    // data_channel at 400 ms, the elapsed time must lie between 400 ms and 1.4 s.
    auto session = co_await std::move(answer->pending).wait();
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), "Network error: Timeout waiting for data channel");
    EXPECT_GE(took, runtime::timeouts().data_channel);
    EXPECT_LT(took, runtime::timeouts().data_channel + 1s);
}

TEST_F(WebRtcPeerTest, NoChannelWithinTheLimitTimesOut) {
    runtime::Timeouts t = test::short_timeouts();
    t.data_channel = 400ms;
    runtime::ScopedTimeouts shorter(t);
    runtime::block_on(no_channel_within_the_limit(host, viewer));
}

Task<void> channel_arriving_before_the_wait(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    auto offer = co_await host.create_offer();
    CO_ASSERT_TRUE(offer);
    auto answer = co_await viewer.answer_offer(offer->sdp);
    CO_ASSERT_TRUE(answer);
    auto applied = co_await offer->session.set_remote_answer(answer->sdp);
    CO_ASSERT_TRUE(applied);
    const bool open = co_await test::wait_open(offer->session.data_channel);
    CO_ASSERT_TRUE(open);
    // The pause lets the viewer receive the channel before anyone waits. wait must then hand back
    // the channel already received within 50 ms instead of waiting for a new one.
    co_await runtime::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    auto session = co_await std::move(answer->pending).wait();
    CO_ASSERT_TRUE(session);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(WebRtcPeerTest, AChannelThatArrivedBeforeTheWaitIsTakenAtOnce) {
    runtime::block_on(channel_arriving_before_the_wait(host, viewer));
}

Task<void> first_channel_of_any_label(const WebRtcPeer& viewer) {
    // A bare PeerConnection with an empty server list plays the host here, so the offer can carry
    // a channel whose label is not "remote-desktop".
    auto pc = PeerConnection::create({});
    CO_ASSERT_TRUE(pc) << pc.error();
    auto channel = (*pc)->create_data_channel("other");
    CO_ASSERT_TRUE(channel) << channel.error();
    auto offer = co_await (*pc)->create_offer();
    CO_ASSERT_TRUE(offer) << offer.error();
    auto local = co_await (*pc)->set_local_description(*offer);
    CO_ASSERT_TRUE(local) << local.error();
    // Gathering is awaited before the local description is read, so the text handed to the viewer
    // carries this side's candidates.
    co_await wait_ice_gathering(*pc);
    auto text = (*pc)->local_description();
    CO_ASSERT_TRUE(text);
    auto answer = co_await viewer.answer_offer(*text);
    CO_ASSERT_TRUE(answer) << answer.error().to_string();
    // The answer text is parsed by hand because the bare connection accepts only a parsed
    // description.
    auto remote = SessionDescription::parse(SdpType::Answer, answer->sdp);
    CO_ASSERT_TRUE(remote) << remote.error();
    auto applied = co_await (*pc)->set_remote_description(*remote);
    CO_ASSERT_TRUE(applied) << applied.error();
    auto session = co_await std::move(answer->pending).wait();
    CO_ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->data_channel->label(), "other");
}

TEST_F(WebRtcPeerTest, TheFirstAnnouncedChannelIsUsedWhateverItsLabel) {
    runtime::block_on(first_channel_of_any_label(viewer));
}

TEST_F(WebRtcPeerTest, AnUnsupportedIceUrlFailsTheConnection) {
    // The constructor accepts the list; the refusal comes from create_offer, with the URL quoted
    // in the error text.
    WebRtcPeer peer({IceServer{{"http://127.0.0.1:1"}, "user", "secret"}});
    auto offer = runtime::block_on(peer.create_offer());
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().to_string(),
              "Network error: Failed to create peer connection: unsupported ICE server URL \"http://127.0.0.1:1\"");
}

TEST(WebRtcStack, MissingElementsAreNamedInsteadOfHanging) {
    // With the threadsafe style the block runs in a newly started child process, so the
    // environment changes and any GStreamer state stay out of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The plugin paths and the registry file all point into an empty temporary directory, so no
    // plugin is found. The child exits 3 after printing the error to stderr, where the matcher
    // looks for the missing element names, and exits 0 if the stack starts. std::_Exit skips
    // destructors and atexit handlers.
    EXPECT_EXIT(
        {
            const auto dir = ::testing::TempDir() + "no-gst-plugins";
            (void)::mkdir(dir.c_str(), 0700);
            ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", dir.c_str(), 1);
            ::setenv("GST_PLUGIN_PATH_1_0", dir.c_str(), 1);
            ::setenv("GST_REGISTRY_1_0", (dir + "/registry.bin").c_str(), 1);
            const auto stack = ensure_webrtc_stack();
            if (!stack) std::fprintf(stderr, "%s\n", stack.error().c_str());
            std::_Exit(stack ? 0 : 3);
        },
        ::testing::ExitedWithCode(3), "missing GStreamer elements: webrtcbin, nicesrc, nicesink, dtlsenc");
}

}  // namespace
