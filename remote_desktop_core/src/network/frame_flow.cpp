#include "network/frame_flow.hpp"

#include "network/data_channel.hpp"

namespace remote_desktop_core::network {

void FrameFlow::sent() { sent_.fetch_add(1); }

void FrameFlow::delivered(std::uint64_t count) {
    const std::uint64_t capped = std::min(count, sent_.load());
    std::uint64_t known = delivered_.load();
    while (capped > known && !delivered_.compare_exchange_weak(known, capped)) {
    }
    reported_.store(true);
}

std::uint64_t FrameFlow::in_flight() const {
    const std::uint64_t done = delivered_.load();
    const std::uint64_t out = sent_.load();
    return out > done ? out - done : 0;
}

bool FrameFlow::backlogged(std::uint64_t buffered) const {
    if (!reported_.load()) return buffered > kCaptureBacklog;
    return in_flight() >= kMaxPicturesInFlight;
}

runtime::Task<void> FrameFlow::wait_for_room(std::shared_ptr<DataChannel> channel) {
    co_await channel->wait_buffered_at_most(kSendBacklog);
}

}  // namespace remote_desktop_core::network
