/*
 * Tracks stand-by pauses per requester number under one mutex. failed starts or lengthens a
 * number's pause, left reports the time remaining, succeeded forgets the number, and clear forgets
 * all. The map holds at most kMaxNumbers entries; make_room evicts the entry whose pause ends
 * first.
 */
#include "state/requester_pauses.hpp"

#include "runtime/time.hpp"

#include <algorithm>

namespace remote_desktop_app::state {

// Returns nullopt for an unknown number or once until is reached, so a pause that has just expired
// reports nothing.
std::optional<RequesterPauses::Clock::duration> RequesterPauses::left(const std::string& number,
                                                                      Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(number);
    if (it == entries_.end() || it->second.until <= now) return std::nullopt;
    return it->second.until - now;
}

RequesterPauses::Clock::duration RequesterPauses::failed(const std::string& number, Clock::time_point now) {
    const auto& limits = remote_desktop_core::runtime::timeouts();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(number);
    // A long quiet spell forgives what came before.
    if (it != entries_.end() && now - it->second.until > limits.requester_pause_max) {
        // An old entry whose pause ended more than the maximum pause ago is dropped, so the count
        // restarts from a first failure.
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        make_room();
        it = entries_.emplace(number, Entry{}).first;
    }
    auto pause = limits.requester_pause;
    // The base pause doubles once per earlier failure and stops doubling at the maximum, so large
    // repeat counts cannot overflow. For instance, a 10 s base and 60 s maximum give 10, 20, 40,
    // then 60 for every later failure.
    for (std::uint32_t i = 0; i < it->second.repeats && pause < limits.requester_pause_max; ++i) pause *= 2;
    pause = std::min(pause, limits.requester_pause_max);
    it->second.until = now + pause;
    ++it->second.repeats;
    return pause;
}

void RequesterPauses::succeeded(const std::string& number) {
    std::lock_guard lock(mutex_);
    entries_.erase(number);
}

void RequesterPauses::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// Called only before inserting a new number, so the map never exceeds kMaxNumbers. The entry
// evicted is the one with the earliest until.
void RequesterPauses::make_room() {
    if (entries_.size() < kMaxNumbers) return;
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    entries_.erase(oldest);
}

}  // namespace remote_desktop_app::state
