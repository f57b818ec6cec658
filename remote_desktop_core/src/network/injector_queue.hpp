#pragma once

#include "error/app_error.hpp"
#include "input/events.hpp"
#include "input/injector.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace remote_desktop_core::network {

// Applies input events on a thread of their own, one at a time and in the
// order they were queued, so that a burst of slow injections (a key takes
// 12 ms) never holds up the shared pool or the channel. An event older than
// `max_lag` is shed instead of applied (summed up in one log line once the
// queue has caught up), except a release of a key or button that is down and
// the newest one when only this queue held it up. An event's age counts from
// when the viewer made it, on the viewer's clock against the shortest delay
// seen, when it says; otherwise from when it was queued. Whoever ends the
// session calls stop(); releasing the last handle without it discards what
// is queued too.
class InjectorQueue {
public:
    // Far more than `max_lag` of real input; beyond it one is shed: a pointer
    // move first, never the release of something held.
    static constexpr std::size_t kCapacity = 4096;
    // Called on the pool for every event the injector refused.
    using OnError = std::function<void(const AppError&)>;
    // Milliseconds since the epoch on this side's wall clock.
    using WallClock = std::function<std::int64_t()>;

    InjectorQueue(std::unique_ptr<input::InputInjector> injector, OnError on_error,
                  std::chrono::steady_clock::duration max_lag, WallClock wall_clock = {});
    ~InjectorQueue();
    InjectorQueue(const InjectorQueue&) = delete;
    InjectorQueue& operator=(const InjectorQueue&) = delete;

    // Queues one event without waiting, with the viewer's wall-clock time it
    // was made when known; false once the queue is stopped.
    bool push(input::InputEvent event, std::optional<std::uint64_t> made_at = std::nullopt);

    // Ends the queue: events not yet applied are discarded (one log line
    // gives how many), keys and buttons still down are released, and the
    // injector is released. Once this returns, nothing of this queue reaches
    // the display. Waits for the event being applied, if any (one injection).
    runtime::Task<void> stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace remote_desktop_core::network
