#pragma once

// Two in-process peers on loopback (see netns_main.cpp) and helpers to
// connect them the way the host and the viewer do.
#include "co_assert.hpp"
#include "log/test_sink.hpp"
#include "network/webrtc_peer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace remote_desktop_core::test {

using namespace std::chrono_literals;

// Loopback only: one entry without URLs, so webrtcbin gets no STUN or TURN.
inline std::vector<network::IceServer> no_ice_servers() { return {network::IceServer{{}, std::nullopt, std::nullopt}}; }

struct ConnectedPair {
    network::WebRtcSession host;
    network::WebRtcSession viewer;
};

// Waits until `channel` is open, at most `limit`.
inline runtime::Task<bool> wait_open(std::shared_ptr<network::DataChannel> channel,
                                     std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!channel->is_open()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await runtime::sleep_for(2ms);
    }
    co_return true;
}

// Waits until `channel` is no longer open, at most `limit`.
inline runtime::Task<bool> wait_closed(std::shared_ptr<network::DataChannel> channel,
                                       std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (channel->is_open()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await runtime::sleep_for(2ms);
    }
    co_return true;
}

// Offer, answer, channel hand-over; both channels open.
inline runtime::Task<std::optional<ConnectedPair>> connect_pair(const network::WebRtcPeer& host_peer,
                                                                const network::WebRtcPeer& viewer_peer) {
    auto offer = co_await host_peer.create_offer();
    if (!offer) {
        ADD_FAILURE() << offer.error().to_string();
        co_return std::nullopt;
    }
    auto answer = co_await viewer_peer.answer_offer(offer->sdp);
    if (!answer) {
        ADD_FAILURE() << answer.error().to_string();
        co_return std::nullopt;
    }
    auto applied = co_await offer->session.set_remote_answer(answer->sdp);
    if (!applied) {
        ADD_FAILURE() << applied.error().to_string();
        co_return std::nullopt;
    }
    auto viewer = co_await std::move(answer->pending).wait();
    if (!viewer) {
        ADD_FAILURE() << viewer.error().to_string();
        co_return std::nullopt;
    }
    const bool host_open = co_await wait_open(offer->session.data_channel);
    const bool viewer_open = co_await wait_open(viewer->data_channel);
    if (!host_open || !viewer_open) {
        ADD_FAILURE() << "channel not open: host " << host_open << ", viewer " << viewer_open;
        co_return std::nullopt;
    }
    co_return ConnectedPair{offer->session, *viewer};
}

inline runtime::Timeouts short_timeouts() {
    runtime::Timeouts t;
    t.ice_gathering = 3s;
    t.data_channel = 5s;
    return t;
}

}  // namespace remote_desktop_core::test
