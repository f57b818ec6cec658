#pragma once

#include "connection/connection_manager.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

#include <memory>
#include <optional>

namespace remote_desktop_app::commands {

// One step under the manager lock. begin() registers with the cancel
// notifier before it asks for the lock, so a disconnect called while the
// step still waits is seen (cancelled()); once locked it opens the manager's
// own step. However the step ends, the lock is let go only after the
// command's answer has been handed on: the release is posted on this task's
// strand, behind the handler that returns the answer, so a command that
// waited behind the lock (a disconnect) answers after this one.
class ManagerStep {
public:
    using Manager = remote_desktop_core::connection::ConnectionManager;
    using SharedManager = std::shared_ptr<remote_desktop_core::runtime::AsyncMutex<Manager>>;

    static remote_desktop_core::runtime::Task<ManagerStep> begin(AppState& state);

    ManagerStep(ManagerStep&& other) noexcept;
    ManagerStep& operator=(ManagerStep&&) = delete;
    ManagerStep(const ManagerStep&) = delete;
    ManagerStep& operator=(const ManagerStep&) = delete;
    ~ManagerStep();

    Manager& operator*() const { return **guard_; }
    Manager* operator->() const { return &**guard_; }

    // A disconnect was called after this step asked for the lock and before it got it.
    bool cancelled() const { return cancelled_; }

private:
    using Guard = remote_desktop_core::runtime::AsyncMutex<Manager>::Guard;
    ManagerStep(SharedManager owner, Guard guard, remote_desktop_core::runtime::asio::any_io_executor executor,
                bool cancelled);

    SharedManager owner_;
    std::optional<Guard> guard_;
    remote_desktop_core::runtime::asio::any_io_executor executor_;
    bool cancelled_;
};

}  // namespace remote_desktop_app::commands
