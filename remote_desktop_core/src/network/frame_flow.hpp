#pragma once

#include "runtime/runtime.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace remote_desktop_core::network {

class DataChannel;

// The host's flow control, the one place that decides when the next picture
// may be captured and when a send waits. A remote screen shows the present:
// a picture captured while the link is behind is stale by the time it gets
// through, so capture pauses while pictures are in flight, that is sent but
// not yet reported delivered by the viewer. A viewer that never reports
// (an older one) is judged by the channel's own buffer instead.
class FrameFlow {
public:
    // Pictures sent and not yet delivered before capture pauses: a few frame
    // intervals, enough for a long link's round trip at full rate.
    static constexpr std::uint64_t kMaxPicturesInFlight = 6;
    // Without delivery reports: capture pauses while the channel holds more.
    static constexpr std::uint64_t kCaptureBacklog = 64u << 10;
    // A send waits while the channel holds more than this.
    static constexpr std::uint64_t kSendBacklog = 1u << 20;

    // One picture went out.
    void sent();
    // The viewer's running count of pictures received; counts beyond what
    // was sent, or behind an earlier report, change nothing.
    void delivered(std::uint64_t count);
    // True while the next capture should wait; `buffered` is what the
    // channel holds, the measure while the viewer has never reported.
    bool backlogged(std::uint64_t buffered) const;
    std::uint64_t in_flight() const;

    // Waits while the channel holds more than kSendBacklog bytes and is open.
    static runtime::Task<void> wait_for_room(std::shared_ptr<DataChannel> channel);

private:
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<bool> reported_{false};
};

}  // namespace remote_desktop_core::network
