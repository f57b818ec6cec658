#pragma once

#include "decode/decoder.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace remote_desktop_core::stream {

// The newest decoded picture and a counter raised on every store. Copies
// share one slot: the decode task writes, the shell reads from other threads.
class LatestFrame {
public:
    LatestFrame();

    // Replaces the stored picture and raises the counter.
    void put(decode::DecodedFrame frame);
    // A copy of the stored picture with a counter value that is never ahead
    // of it; nothing before the first store.
    std::optional<std::pair<decode::DecodedFrame, std::uint64_t>> get() const;
    std::uint64_t seq() const;

private:
    struct Slot {
        mutable std::mutex mutex;
        std::optional<decode::DecodedFrame> frame;
        std::atomic<std::uint64_t> seq{0};
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace remote_desktop_core::stream
