#include "stream/latest_frame.hpp"

namespace remote_desktop_core::stream {

LatestFrame::LatestFrame() : slot_(std::make_shared<Slot>()) {}

void LatestFrame::put(decode::DecodedFrame frame) {
    std::optional<decode::DecodedFrame> previous;
    {
        std::lock_guard lock(slot_->mutex);
        previous = std::exchange(slot_->frame, std::move(frame));
        slot_->seq.fetch_add(1);
    }
    // The old picture is freed outside the lock.
}

std::optional<std::pair<decode::DecodedFrame, std::uint64_t>> LatestFrame::get() const {
    // Read before the lock: a store in between shows the newer picture with
    // the older value, so a caller sees a picture twice rather than missing one.
    const std::uint64_t seq = slot_->seq.load();
    std::lock_guard lock(slot_->mutex);
    if (!slot_->frame) return std::nullopt;
    return std::pair{*slot_->frame, seq};
}

std::uint64_t LatestFrame::seq() const { return slot_->seq.load(); }

}  // namespace remote_desktop_core::stream
