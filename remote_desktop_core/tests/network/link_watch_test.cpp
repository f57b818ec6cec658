#include "network/link_watch.hpp"

#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace remote_desktop_core;
using namespace std::chrono_literals;
using network::LinkTurn;

class RecordingWatch final : public network::LinkWatch {
public:
    void lose_link(const std::string& reason) override {
        std::lock_guard lock(mutex_);
        lost_.push_back(reason);
    }
    std::vector<std::string> lost() {
        std::lock_guard lock(mutex_);
        return lost_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lost_;
};

// The grace counts from a failure until the link is back: connected again
// and the partner heard since the failure, in either order, however the state
// moves in between. A link that only goes back to checking, or reads
// connected while nothing comes from the partner (libnice does so when a
// partner that gave up closes its TCP candidates), is lost when the grace is
// over, once. No state stands for "heard" in a case's steps.
TEST(LinkWatch, AFailedLinkNotBackWithinTheGraceIsLostOnce) {
    constexpr auto kGrace = 100ms;
    runtime::Timeouts limits;
    limits.link_loss_grace = kGrace;
    runtime::ScopedTimeouts scoped(limits);
    constexpr auto kFailed = GST_WEBRTC_PEER_CONNECTION_STATE_FAILED;
    constexpr auto kConnected = GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    constexpr auto kConnecting = GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING;
    constexpr auto kDisconnected = GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED;
    constexpr std::optional<GstWebRTCPeerConnectionState> kHeard;
    const struct {
        const char* name;
        std::vector<std::optional<GstWebRTCPeerConnectionState>> steps;
        std::vector<LinkTurn> turns;
        bool lost;
    } cases[] = {
        {"failed, then checking again", {kFailed, kConnecting}, {LinkTurn::Failed, LinkTurn::Other}, true},
        {"failed, disconnected, failed again",
         {kFailed, kDisconnected, kFailed},
         {LinkTurn::Failed, LinkTurn::Other, LinkTurn::Failed},
         true},
        {"failed, connected again, then heard", {kFailed, kConnected, kHeard}, {LinkTurn::Failed, LinkTurn::Back}, false},
        {"failed, heard, then connected again", {kFailed, kHeard, kConnected}, {LinkTurn::Failed, LinkTurn::Back}, false},
        {"failed, then connected again but never heard", {kFailed, kConnected}, {LinkTurn::Failed, LinkTurn::Back}, true},
        {"failed, heard, but never connected again", {kFailed, kHeard, kConnecting}, {LinkTurn::Failed, LinkTurn::Other},
         true},
        {"connected and heard, but checking again in between",
         {kFailed, kConnected, kConnecting, kHeard},
         {LinkTurn::Failed, LinkTurn::Back, LinkTurn::Other},
         true},
        {"back, then failed for good",
         {kFailed, kConnected, kHeard, kFailed},
         {LinkTurn::Failed, LinkTurn::Back, LinkTurn::Failed},
         true},
        {"heard only before a second failure",
         {kFailed, kHeard, kFailed, kConnected},
         {LinkTurn::Failed, LinkTurn::Failed, LinkTurn::Back},
         true},
        {"never failed", {kConnecting, kConnected, kHeard, kDisconnected},
         {LinkTurn::Other, LinkTurn::Other, LinkTurn::Other}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto watch = std::make_shared<RecordingWatch>();
        const std::weak_ptr<network::LinkWatch> weak = watch;
        std::vector<LinkTurn> turns;
        for (const auto step : c.steps) {
            if (step) {
                turns.push_back(network::follow_connection_state(weak, *step));
            } else {
                network::partner_heard(weak);
            }
        }
        EXPECT_EQ(turns, c.turns);
        std::this_thread::sleep_for(4 * kGrace);
        EXPECT_EQ(watch->lost(), c.lost ? std::vector<std::string>{"no answer from the partner"} : std::vector<std::string>{});
    }
}

}  // namespace
