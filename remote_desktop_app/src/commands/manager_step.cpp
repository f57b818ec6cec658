/*
 * Holds the manager lock for one step of a command. begin registers a cancel waiter, awaits the
 * manager's lock, starts a step, and records the executor and whether a cancel came in meanwhile.
 * The destructor does not unlock inline: it posts the guard, together with a reference to its
 * owner, to that executor.
 */
#include "commands/manager_step.hpp"

#include <utility>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::runtime::Task;
namespace asio = core::runtime::asio;

ManagerStep::ManagerStep(SharedManager owner, Guard guard, asio::any_io_executor executor, bool cancelled)
    : owner_(std::move(owner)), guard_(std::move(guard)), executor_(std::move(executor)), cancelled_(cancelled) {}

// The exchange leaves other's guard empty, so the moved-from destructor returns early and only one
// release is posted.
ManagerStep::ManagerStep(ManagerStep&& other) noexcept
    : owner_(std::move(other.owner_)),
      guard_(std::exchange(other.guard_, std::nullopt)),
      executor_(other.executor_),
      cancelled_(other.cancelled_) {}

Task<ManagerStep> ManagerStep::begin(AppState& state) {
    // The waiter is registered before the lock is awaited, so since.woken() also reports a cancel
    // that arrives while begin waits for the lock.
    const auto since = state.cancel->register_waiter();
    SharedManager owner = state.manager;
    auto guard = co_await owner->lock();
    guard->begin_step();
    auto executor = co_await asio::this_coro::executor;
    co_return ManagerStep(std::move(owner), std::move(guard), std::move(executor), since.woken());
}

ManagerStep::~ManagerStep() {
    if (!guard_) return;
    // The mutex travels with its guard: the release may run after the state's last user.
    auto held = std::make_shared<std::pair<SharedManager, std::optional<Guard>>>(std::move(owner_), std::move(guard_));
    guard_.reset();
    auto release = [held = std::move(held)]() mutable { held.reset(); };
    asio::post(executor_, std::move(release));
}

}  // namespace remote_desktop_app::commands
