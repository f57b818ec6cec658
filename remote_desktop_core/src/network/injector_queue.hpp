#pragma once

#include "error/app_error.hpp"
#include "input/events.hpp"
#include "input/injector.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace remote_desktop_core::network {

// Applies input events on a thread of their own, one at a time and in the
// order they were queued, so that a burst of slow injections (a key takes
// 12 ms) never holds up the shared pool. The injector lives until the last
// queued event has been applied after the queue's last handle is gone.
class InjectorQueue {
public:
    static constexpr std::size_t kCapacity = 256;
    // Called on the pool for every event the injector refused.
    using OnError = std::function<void(const AppError&)>;

    InjectorQueue(std::unique_ptr<input::InputInjector> injector, OnError on_error);

    // Waits while kCapacity events are queued; false once nothing applies them.
    runtime::Task<bool> push(input::InputEvent event);

private:
    runtime::Sender<input::InputEvent> tx_;
};

}  // namespace remote_desktop_core::network
