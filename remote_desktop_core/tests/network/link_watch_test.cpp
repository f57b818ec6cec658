#include "network/link_watch.hpp"

#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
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

// The grace counts from a failure until the link is connected again, however
// the state moves in between: a link that only goes back to checking (no sign
// of the partner) is lost when the grace is over, once.
TEST(LinkWatch, AFailedLinkNotConnectedAgainWithinTheGraceIsLostOnce) {
    constexpr auto kGrace = 100ms;
    runtime::Timeouts limits;
    limits.link_loss_grace = kGrace;
    runtime::ScopedTimeouts scoped(limits);
    constexpr auto kFailed = GST_WEBRTC_PEER_CONNECTION_STATE_FAILED;
    constexpr auto kConnected = GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    constexpr auto kConnecting = GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING;
    constexpr auto kDisconnected = GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED;
    const struct {
        const char* name;
        std::vector<GstWebRTCPeerConnectionState> states;
        std::vector<LinkTurn> turns;
        bool lost;
    } cases[] = {
        {"failed, then checking again", {kFailed, kConnecting}, {LinkTurn::Failed, LinkTurn::Other}, true},
        {"failed, disconnected, failed again",
         {kFailed, kDisconnected, kFailed},
         {LinkTurn::Failed, LinkTurn::Other, LinkTurn::Failed},
         true},
        {"failed, then connected again", {kFailed, kConnected}, {LinkTurn::Failed, LinkTurn::Back}, false},
        {"back, then failed for good",
         {kFailed, kConnected, kFailed},
         {LinkTurn::Failed, LinkTurn::Back, LinkTurn::Failed},
         true},
        {"never failed", {kConnecting, kConnected, kDisconnected}, {LinkTurn::Other, LinkTurn::Other, LinkTurn::Other},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto watch = std::make_shared<RecordingWatch>();
        const std::weak_ptr<network::LinkWatch> weak = watch;
        std::vector<LinkTurn> turns;
        for (const auto state : c.states) turns.push_back(network::follow_connection_state(weak, state));
        EXPECT_EQ(turns, c.turns);
        std::this_thread::sleep_for(4 * kGrace);
        EXPECT_EQ(watch->lost(), c.lost ? std::vector<std::string>{"no answer from the partner"} : std::vector<std::string>{});
    }
}

}  // namespace
