#pragma once

#include "runtime/runtime.hpp"

#include <cstdint>
#include <memory>

namespace remote_desktop_core::runtime {

// Wakes the registrations made before notify_waiters(); stores no permit, so
// a registration made afterwards waits for the next call. Thread-safe.
class Notifier {
    struct Core;

public:
    class Registration {
    public:
        // Returns once woken (at once if already woken); cancellable.
        Task<void> wait() const;
        bool woken() const;

    private:
        friend class Notifier;
        Registration(std::shared_ptr<Core> core, std::uint64_t generation)
            : core_(std::move(core)), generation_(generation) {}

        std::shared_ptr<Core> core_;
        std::uint64_t generation_;
    };

    Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void notify_waiters();
    Registration register_waiter();
    // Registers now and returns the wait.
    Task<void> notified();

private:
    std::shared_ptr<Core> core_;
};

}  // namespace remote_desktop_core::runtime
