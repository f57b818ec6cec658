#pragma once

// Set-up shared by the measuring programs, which run without a test
// framework: a failed step gives no pair.
#include "netns.hpp"
#include "network/webrtc_peer.hpp"
#include "network/webrtc_stack.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "platform/wall_clock.hpp"
#include "stream/pipeline.hpp"
#include "support/fakes/fake_capturer.hpp"
#include "support/screen_content.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>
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

enum class Content { Still, Rectangles, Noise };

// The last picture captured, for the viewer to compare with.
struct Shown {
    std::mutex mutex;
    std::vector<std::uint8_t> last;
};

// A screen that changes 30 times a second (not at all for Still), whatever
// the pipeline's pace; each capture returns the screen of the moment,
// stamped with the wall clock.
inline std::unique_ptr<FakeCapturer> synthetic_screen(std::uint32_t width, std::uint32_t height, Content content,
                                                      std::shared_ptr<Shown> shown) {
    using Clock = std::chrono::steady_clock;
    struct Screen {
        std::uint32_t width, height;
        Content content;
        MovingRectangles rects{width, height, false};
        capture::CaptureFrame picture;
        Clock::time_point begun = Clock::now();
        int drawn = 0;

        capture::CaptureFrame draw(int tick) {
            if (content == Content::Noise) return noise_screen(width, height, 0, static_cast<std::uint32_t>(tick) + 1);
            return rects.next(0);
        }
    };
    auto screen = std::make_shared<Screen>(width, height, content);
    screen->picture = screen->draw(0);
    return std::make_unique<FakeCapturer>(
        width, height, [screen, shown](std::uint64_t) -> Result<capture::CaptureFrame> {
            const auto tick = static_cast<int>(std::chrono::duration<double>(Clock::now() - screen->begun).count() * 30);
            if (screen->content != Content::Still && tick != screen->drawn) {
                screen->drawn = tick;
                screen->picture = screen->draw(tick);
            }
            capture::CaptureFrame f = screen->picture;
            f.timestamp = platform::wall_clock_ms();
            if (shown) {
                std::lock_guard lock(shown->mutex);
                shown->last = f.data;
            }
            return f;
        });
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
