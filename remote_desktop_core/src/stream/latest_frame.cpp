#include "stream/latest_frame.hpp"

#include <atomic>
#include <utility>

namespace remote_desktop_core::stream {

LatestFrame::LatestFrame() : slot_(std::make_shared<Slot>()) {}

std::optional<decode::DecodedFrame> LatestFrame::put(decode::DecodedFrame frame) {
    // Moved, not copied: the pixels go into the shared picture as they are.
    auto next = std::make_shared<decode::DecodedFrame>(std::move(frame));
    {
        std::lock_guard lock(slot_->mutex);
        std::swap(slot_->frame, next);
        slot_->seq.fetch_add(1);
    }
    slot_->stored.notify_waiters();
    // A reader copies the picture only under the lock, so once the slot's
    // own reference was the only one, no reader can come back to it. The
    // fence orders the last reader's release before the pixels are written.
    if (!next || next.use_count() != 1) return std::nullopt;
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(*next);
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
