#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace remote_desktop_core::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

// The process-wide pool of max(4, hardware threads) workers, created on first use.
asio::any_io_executor executor();

// A separate pool of 2 threads for work that blocks on the CPU (password
// hashing and verification). Nothing that waits on another library goes here.
asio::any_io_executor blocking_executor();

// A pool of 2 threads of its own for calls that wait on another library: a
// channel close (up to 500 ms), libnice's calls. A burst of them never holds
// up a password check.
asio::any_io_executor waiting_executor();

// A new strand on the pool.
asio::strand<asio::any_io_executor> make_strand();

namespace detail {

// Whether the calling thread is one of the pool's workers.
bool on_pool_thread();

template <class T>
Task<void> deliver(Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
    } else {
        T value = co_await std::move(task);
        promise->set_value(std::move(value));
    }
}

// Runs f() on `target` and resumes the caller on its own executor; an
// exception from f() is rethrown in the caller.
template <class Executor, class F>
Task<std::invoke_result_t<F>> run_on(Executor target, F f) {
    using R = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // A named local: g++ 12 destroys a lambda temporary inside a co_await
    // expression twice, which would free what f owns twice.
    auto initiation = [target = std::move(target), f = std::move(f)](auto handler) mutable {
        asio::any_io_executor caller =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(target, [f = std::move(f), handler = std::move(handler), caller = std::move(caller)]() mutable {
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

}  // namespace detail

// Runs f() on the blocking pool and resumes the caller on its own executor.
// The work itself cannot be cancelled: a cancel takes effect once it returns.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F f) {
    return detail::run_on(blocking_executor(), std::move(f));
}

// Runs `task` on a new strand of the pool and blocks the calling thread (never
// a pool thread) for its result; exceptions are rethrown.
template <class T>
T block_on(Task<T> task) {
    assert(!detail::on_pool_thread() && "block_on on a pool worker can deadlock the pool");
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(make_strand(), detail::deliver<T>(std::move(task), promise), [promise](std::exception_ptr e) {
        if (e) {
            promise->set_exception(e);
        }
    });
    return future.get();
}

}  // namespace remote_desktop_core::runtime
