/*
 * Drives the raw PeerConnection layer through a whole exchange by hand, below the session helpers.
 * It makes two connections and a data channel on the host, then passes the offer and the answer as
 * text once ICE gathering is complete. It then carries one three-byte message and closes both
 * ends. Every step is asserted inside one coroutine run under block_on.
 */
#include "network/peer_connection.hpp"

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "co_assert.hpp"

#include <gtest/gtest.h>

namespace {

using namespace remote_desktop_core;
using namespace remote_desktop_core::network;
using runtime::Task;

// Polls every 10 ms with no time limit, so gathering that never completes hangs the test;
// local_description is read only after this returns.
Task<void> gather(std::shared_ptr<PeerConnection> pc) {
    while (!pc->ice_gathering_complete()) co_await runtime::sleep_for(std::chrono::milliseconds(10));
}

Task<void> open_and_carry() {
        auto host = PeerConnection::create({});
        CO_ASSERT_TRUE(host) << host.error();
        auto viewer = PeerConnection::create({});
        CO_ASSERT_TRUE(viewer) << viewer.error();
        // Made before the offer is created, so the offer announces it; the viewer sees it only
        // through its announced-channels queue.
        auto channel = (*host)->create_data_channel("remote-desktop");
        CO_ASSERT_TRUE(channel) << channel.error();
        auto offer = co_await (*host)->create_offer();
        CO_ASSERT_TRUE(offer) << offer.error();
        auto set = co_await (*host)->set_local_description(*offer);
        CO_ASSERT_TRUE(set) << set.error();
        co_await gather(*host);
        auto offer_text = (*host)->local_description();
        CO_ASSERT_TRUE(offer_text);
        std::printf("%s\n", offer_text->c_str());
        // The viewer's announced-channels queue is taken before the remote offer is applied; the
        // host's channel later arrives there with its label.
        auto announced = (*viewer)->take_announced_channels();
        CO_ASSERT_TRUE(announced);
        // The offer crosses as plain text and is parsed back as an Offer, just as it would after
        // being sent between two machines.
        auto remote = SessionDescription::parse(SdpType::Offer, *offer_text);
        CO_ASSERT_TRUE(remote) << remote.error();
        auto r = co_await (*viewer)->set_remote_description(*remote);
        CO_ASSERT_TRUE(r) << r.error();
        auto answer = co_await (*viewer)->create_answer();
        CO_ASSERT_TRUE(answer) << answer.error();
        r = co_await (*viewer)->set_local_description(*answer);
        CO_ASSERT_TRUE(r) << r.error();
        co_await gather(*viewer);
        auto answer_text = (*viewer)->local_description();
        CO_ASSERT_TRUE(answer_text);
        auto remote_answer = SessionDescription::parse(SdpType::Answer, *answer_text);
        CO_ASSERT_TRUE(remote_answer) << remote_answer.error();
        r = co_await (*host)->set_remote_description(*remote_answer);
        CO_ASSERT_TRUE(r) << r.error();
        auto got = co_await announced->recv();
        CO_ASSERT_TRUE(got);
        EXPECT_EQ((*got)->label(), "remote-desktop");
        auto incoming = (*got)->take_incoming();
        CO_ASSERT_TRUE(incoming);
        while (!(*channel)->is_open()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
        // Sent only after the wait above, because the channel must be open before it can carry
        // data.
        auto sent = (*channel)->send({1, 2, 3});
        CO_ASSERT_TRUE(sent) << sent.error();
        auto m = co_await incoming->recv();
        CO_ASSERT_TRUE(m);
        EXPECT_EQ(m->bytes.size(), 3u);
        // Closing the host ends the viewer's incoming queue, so the next recv returns empty
        // instead of waiting.
        co_await (*host)->close();
        auto end = co_await incoming->recv();
        EXPECT_FALSE(end);
        co_await (*viewer)->close();
}

TEST(PeerConnectionRaw, OpensAChannelAndCarriesMessages) { runtime::block_on(open_and_carry()); }

}  // namespace
