#pragma once

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace remote_desktop_core::runtime::test {

using namespace std::chrono_literals;

// Spawns on the calling coroutine's strand (through a strand of it), so a
// short pause after each spawn lets the task reach its wait in spawn order.
inline Task<TaskHandle> spawn_here(Task<void> body) {
    auto ex = co_await asio::this_coro::executor;
    TaskHandle handle = TaskHandle::spawn(ex, std::move(body));
    co_await sleep_for(5ms);
    co_return handle;
}

// Waits at most `limit` for `task` to end; true if it did.
inline Task<bool> ends_within(TaskHandle& task, Duration limit = 1s) { return with_timeout(limit, task.join()); }

}  // namespace remote_desktop_core::runtime::test
