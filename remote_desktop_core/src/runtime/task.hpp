#pragma once

#include "runtime/runtime.hpp"

#include <memory>

namespace remote_desktop_core::runtime {

// A spawned task. Releasing the handle detaches the task; it runs on.
class TaskHandle {
public:
    // An empty handle: finished, abort() does nothing.
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle() = default;

    // On a new strand of the pool.
    static TaskHandle spawn(Task<void> body);
    // On a new strand of `ex`.
    static TaskHandle spawn(asio::any_io_executor ex, Task<void> body);

    // Terminal cancellation, posted to the task's strand: the task stops at its
    // next suspension point with operation_aborted.
    void abort();
    bool is_finished() const;
    // Waits for the end of the task (cancellable).
    Task<void> join();

    struct State;

private:
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace remote_desktop_core::runtime
