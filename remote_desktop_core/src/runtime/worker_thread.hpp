#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace remote_desktop_core::runtime {

// One thread of its own for calls that block (capture, encode, input
// injection), so they never hold up the shared pool. Calls run one at a
// time, in the order they were made.
class WorkerThread {
public:
    // `name` shows in the thread list (at most 15 bytes are kept).
    explicit WorkerThread(std::string name);
    // Waits for the call in progress, if any; never from the worker itself.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs f() on the worker and resumes the caller on its own executor. The
    // call itself cannot be cancelled: a cancel takes effect once it returns.
    template <class F>
    Task<std::invoke_result_t<F>> run(F f);

    std::thread::id id() const { return thread_.get_id(); }

private:
    asio::io_context context_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
};

template <class F>
Task<std::invoke_result_t<F>> WorkerThread::run(F f) {
    return detail::run_on(context_.get_executor(), std::move(f));
}

}  // namespace remote_desktop_core::runtime
