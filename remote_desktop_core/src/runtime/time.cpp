/*
 * Provides a timer-based pause and a race of an operation against time, and keeps the Timeouts in
 * force behind an atomic pointer that ScopedTimeouts swaps in and later restores.
 */
#include "runtime/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

namespace remote_desktop_core::runtime {

namespace {

const Timeouts kDefaults{};
std::atomic<const Timeouts*> current{&kDefaults};

}  // namespace

Task<void> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> with_timeout(Duration limit, Task<void> op) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(op) || sleep_for(limit));
    // Index 0 means op finished first, and the sleep is cancelled.
    co_return result.index() == 0;
}

const Timeouts& timeouts() { return *current.load(std::memory_order_acquire); }

ScopedTimeouts::ScopedTimeouts(Timeouts t)
    : values_(t), previous_(current.exchange(&values_, std::memory_order_acq_rel)) {}

// Restores the pointer saved at construction, so nested scopes come out right only when they end
// in reverse order.
ScopedTimeouts::~ScopedTimeouts() { current.store(previous_, std::memory_order_release); }

}  // namespace remote_desktop_core::runtime
