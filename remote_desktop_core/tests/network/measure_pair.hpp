#pragma once

// Set-up shared by the measuring programs, which run without a test
// framework: a failed step gives no pair.
#include "netns.hpp"
#include "network/webrtc_peer.hpp"
#include "network/webrtc_stack.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "stream/pipeline.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

namespace remote_desktop_core::test {

// Moves the program into a private loopback-only network and binds webrtcbin
// to it; says why where that fails.
inline bool enter_measuring_network() {
    if (const auto why = enter_private_network(); !why.empty()) {
        std::printf("needs a private network namespace: %s\n", why.c_str());
        return false;
    }
    network::testing::set_local_address("127.0.0.1");
    return true;
}

struct PeerPair {
    network::WebRtcSession host;
    network::WebRtcSession viewer;
};

// Offer, answer, channel hand-over; returns once both channels are open.
inline runtime::Task<std::optional<PeerPair>> connect_peers(const network::WebRtcPeer& host,
                                                            const network::WebRtcPeer& viewer) {
    auto offer = co_await host.create_offer();
    if (!offer) co_return std::nullopt;
    auto answer = co_await viewer.answer_offer(offer->sdp);
    if (!answer) co_return std::nullopt;
    auto applied = co_await offer->session.set_remote_answer(answer->sdp);
    if (!applied) co_return std::nullopt;
    auto session = co_await std::move(answer->pending).wait();
    if (!session) co_return std::nullopt;
    while (!offer->session.data_channel->is_open() || !session->data_channel->is_open()) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    co_return PeerPair{offer->session, *session};
}

// The host's sender: every encoded picture in order, until the queue ends or a send fails.
inline runtime::Task<void> send_pictures(runtime::Receiver<stream::PipelineOutput> frames,
                                         network::WebRtcSession transport) {
    for (;;) {
        auto item = co_await frames.recv();
        if (!item) co_return;
        stream::VideoFrame frame{std::move(item->frame.data), item->frame.timestamp, item->frame.is_keyframe};
        auto sent = co_await transport.send_frame(std::move(frame));
        if (!sent) co_return;
    }
}

}  // namespace remote_desktop_core::test
