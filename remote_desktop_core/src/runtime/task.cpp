#include "runtime/task.hpp"

#include "log/log.hpp"
#include "runtime/wait_queue.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include <atomic>
#include <exception>

namespace remote_desktop_core::runtime {

namespace {

constexpr log::Module kLog{"remote_desktop_core::runtime"};

bool is_cancellation(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}

// Both sides of an awaitable operator that is cancelled end with the cancel,
// and the operator throws them as one group: its first cause is the cancel.
std::exception_ptr first_cause(std::exception_ptr e) {
    for (;;) {
        try {
            std::rethrow_exception(e);
        } catch (const asio::multiple_exceptions& group) {
            if (!group.first_exception()) return e;
            e = group.first_exception();
        } catch (...) {
            return e;
        }
    }
}

// An exception that ends a task is a fault unless it is the task being cancelled.
void report_end(const std::exception_ptr& ended) {
    if (!ended) {
        return;
    }
    const auto e = first_cause(ended);
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        if (!is_cancellation(error.code())) {
            kLog.error("Task ended with an exception: {}", error.what());
        }
    } catch (const std::exception& error) {
        kLog.error("Task ended with an exception: {}", error.what());
    } catch (...) {
        kLog.error("Task ended with an unknown exception");
    }
}

}  // namespace

struct TaskHandle::State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

    asio::strand<asio::any_io_executor> strand;
    // Touched only on the strand: a signal is not thread-safe.
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::mutex mutex;
    detail::WaitQueue<> joiners;
};

namespace {

// Starts `body` from the strand's queue, so spawn() never runs task code
// inline on the caller's thread (which may hold a lock).
Task<void> start_queued(Task<void> body) {
    co_await asio::post(asio::use_awaitable);
    co_await std::move(body);
}

Task<void> wait_finished(std::shared_ptr<TaskHandle::State> state) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    detail::throw_if_cancelled(cancellation);
    if (state->finished) {
        co_return;
    }
    auto op = std::make_shared<detail::WaitQueue<>::Op>();
    co_await state->joiners.wait(state, state->mutex, op, [&] { return state->finished.load(); });
}

}  // namespace

TaskHandle TaskHandle::spawn(Task<void> body) { return spawn(executor(), std::move(body)); }

TaskHandle TaskHandle::spawn(asio::any_io_executor ex, Task<void> body) {
    auto state = std::make_shared<State>(asio::make_strand(std::move(ex)));
    asio::co_spawn(state->strand, start_queued(std::move(body)),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                       report_end(e);
                       std::lock_guard lock(state->mutex);
                       state->finished = true;
                       state->joiners.wake_all();
                   }));
    return TaskHandle(std::move(state));
}

void TaskHandle::abort() {
    if (!state_) {
        return;
    }
    asio::post(state_->strand, [state = state_] {
        if (!state->finished) {
            state->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(); }

Task<void> TaskHandle::join() {
    if (!state_) {
        return []() -> Task<void> { co_return; }();
    }
    return wait_finished(state_);
}

}  // namespace remote_desktop_core::runtime
