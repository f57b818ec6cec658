#include "stream/latest_frame.hpp"

namespace remote_desktop_core::stream {

LatestFrame::LatestFrame() : slot_(std::make_shared<Slot>()) {}

void LatestFrame::put(decode::DecodedFrame frame) {
    // Moved, not copied: the pixels go into the shared picture as they are.
    Picture next = std::make_shared<const decode::DecodedFrame>(std::move(frame));
    {
        std::lock_guard lock(slot_->mutex);
        std::swap(slot_->frame, next);
        slot_->seq.fetch_add(1);
    }
    slot_->stored.notify_waiters();
    // The old picture is released outside the lock (freed once no reader holds it).
}

std::optional<LatestFrame::Stored> LatestFrame::get() const {
    // Read before the lock: a store in between shows the newer picture with
    // the older value, so a caller sees a picture twice rather than missing one.
    const std::uint64_t seq = slot_->seq.load();
    std::lock_guard lock(slot_->mutex);
    if (!slot_->frame) return std::nullopt;
    return Stored{slot_->frame, seq};
}

std::uint64_t LatestFrame::seq() const { return slot_->seq.load(); }

runtime::Notifier::Registration LatestFrame::register_waiter() const { return slot_->stored.register_waiter(); }

}  // namespace remote_desktop_core::stream
