#pragma once

#include "decode/decoder.hpp"
#include "runtime/notifier.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace remote_desktop_core::stream {

// The newest decoded picture and a counter raised on every store. Copies
// share one slot: the decode task writes, the shell reads from other threads.
class LatestFrame {
public:
    // Read-only and shared: a reader keeps its picture for as long as it
    // needs while later stores go into new pictures.
    using Picture = std::shared_ptr<const decode::DecodedFrame>;

    LatestFrame();

    // Replaces the stored picture, raises the counter and wakes the waits.
    // Gives back the picture it replaced when no reader holds it any more,
    // so its pixels can be written again.
    std::optional<decode::DecodedFrame> put(decode::DecodedFrame frame);
    // The stored picture with a counter value that is never ahead of it;
    // nothing before the first store. Never copies the pixels.
    struct Stored {
        Picture picture;
        std::uint64_t seq = 0;
    };
    std::optional<Stored> get() const;
    std::uint64_t seq() const;
    // A wait for the next store. Register before reading seq(), so a store
    // in between is not missed.
    runtime::Notifier::Registration register_waiter() const;

private:
    struct Slot {
        mutable std::mutex mutex;
        // Handed out read-only; written only once no reader is left.
        std::shared_ptr<decode::DecodedFrame> frame;
        std::atomic<std::uint64_t> seq{0};
        runtime::Notifier stored;
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace remote_desktop_core::stream
