#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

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
    using R = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // A named local: g++ 12 destroys a lambda temporary inside a co_await twice.
    auto initiation = [this, f = std::move(f)](auto handler) mutable {
        asio::any_io_executor caller =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(context_, [f = std::move(f), handler = std::move(handler), caller = std::move(caller)]() mutable {
            std::exception_ptr error;
            std::optional<Value> v;
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    v.emplace();
                } else {
                    v.emplace(f());
                }
            } catch (...) {
                error = std::current_exception();
            }
            asio::post(caller, [handler = std::move(handler), error, v = std::move(v)]() mutable {
                std::move(handler)(error, std::move(v));
            });
        });
    };
    auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(std::exception_ptr, std::optional<Value>)>(std::move(initiation),
                                                                                               asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*value);
    }
}

}  // namespace remote_desktop_core::runtime
