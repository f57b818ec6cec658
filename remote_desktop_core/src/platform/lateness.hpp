#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace remote_desktop_core::platform {

// How late something stamped with the sender's wall clock arrives: its delay
// (the receiver's clock minus the stamp) above the shortest one seen, so the
// two clocks need not agree, only keep their pace. A run of late arrivals
// longer than `rebase_ms` is a clock that was set, not a stall: the shortest
// delay starts again from there.
class Lateness {
public:
    static constexpr std::int64_t kRebaseMs = 3000;

    explicit Lateness(std::int64_t late_ms, std::int64_t rebase_ms = kRebaseMs)
        : late_ms_(late_ms), rebase_ms_(rebase_ms) {}

    // Milliseconds above the shortest delay seen; `now` on the receiver's clock.
    std::int64_t of(std::uint64_t stamp, std::int64_t now) {
        // A stamp is the partner's word: kept far from overflow.
        const auto sent = static_cast<std::int64_t>(std::min<std::uint64_t>(stamp, kLatestStamp));
        const std::int64_t delay = now - sent;
        if (!shortest_ || delay < *shortest_) shortest_ = delay;
        const std::int64_t excess = delay - *shortest_;
        if (excess <= late_ms_) {
            late_since_.reset();
            return excess;
        }
        if (!late_since_) late_since_ = now;
        if (now - *late_since_ > rebase_ms_) {
            shortest_ = delay;
            late_since_.reset();
            return 0;
        }
        return excess;
    }

    bool is_late(std::uint64_t stamp, std::int64_t now) { return of(stamp, now) > late_ms_; }

private:
    static constexpr std::uint64_t kLatestStamp = std::uint64_t{1} << 62;

    std::int64_t late_ms_;
    std::int64_t rebase_ms_;
    std::optional<std::int64_t> shortest_;
    std::optional<std::int64_t> late_since_;
};

}  // namespace remote_desktop_core::platform
