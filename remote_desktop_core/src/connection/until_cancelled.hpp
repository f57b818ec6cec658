#pragma once

#include "error/app_error.hpp"
#include "runtime/notifier.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string_view>
#include <utility>

namespace remote_desktop_core::connection {

inline constexpr std::string_view kCancelledText = "Подключение отменено";

inline AppError cancelled_error() { return AppError::Connection(std::string(kCancelledText)); }

// Runs `step` unless `since` has been woken, before the step or while it
// waits; the notifier wins a tie with the step's completion. `since` is the
// registration of a whole connection step, so a wake-up that came earlier in
// the same step is not lost.
template <class T>
runtime::Task<Result<T>> until_cancelled(runtime::Notifier::Registration since, runtime::Task<Result<T>> step) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (since.woken()) {
        co_return error::fail(cancelled_error());
    }
    auto outcome = co_await (std::move(step) || since.wait());
    if (since.woken() || outcome.index() != 0) {
        co_return error::fail(cancelled_error());
    }
    co_return std::get<0>(std::move(outcome));
}

// Registers with `notifier` at the call, before the step first runs.
template <class T>
runtime::Task<Result<T>> until_cancelled(runtime::Notifier& notifier, runtime::Task<Result<T>> step) {
    return until_cancelled<T>(notifier.register_waiter(), std::move(step));
}

}  // namespace remote_desktop_core::connection
