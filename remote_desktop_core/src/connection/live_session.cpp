#include "connection/connection_log.hpp"
#include "connection/remote_session.hpp"
#include "log/log.hpp"
#include "runtime/time.hpp"

#include <algorithm>
#include <utility>

namespace remote_desktop_core::connection {

runtime::Task<void> tear_down(SharedSession session, std::chrono::milliseconds close_limit) {
    const auto deadline = std::chrono::steady_clock::now() + close_limit;
    auto guard = co_await session->lock();
    // Input first: it is what acts on the host's display. Its stop waits for
    // the one event being applied; the queue itself is shut at once.
    if (auto receiver = std::exchange(guard->receiver, nullptr)) {
        auto stopping = receiver->stop();
        const bool stopped = co_await runtime::with_timeout(close_limit, std::move(stopping));
        if (!stopped) kConnectionLog.warn("Ввод сессии не остановился за {} мс", close_limit.count());
    }
    // When the partner left, the sender ends (or is aborted here) and drops
    // its queue: the pipeline sees that within a frame and stops by itself,
    // telling its count.
    const auto& channel = guard->transport.data_channel;
    if (guard->sender_task && channel && channel->is_closed()) guard->pipeline_task.reset();
    for (auto* task : {&guard->sender_task, &guard->pipeline_task, &guard->view_task}) {
        if (auto handle = std::exchange(*task, std::nullopt)) handle->abort();
    }
    if (guard->video_rx) {
        guard->video_rx->close();
        guard->video_rx.reset();
    }
    guard->latest.reset();
    if (auto pc = guard->transport.peer_connection) {
        const auto left = std::max<runtime::Duration>(deadline - std::chrono::steady_clock::now(), {});
        auto closing = pc->close();
        const bool closed = co_await runtime::with_timeout(left, std::move(closing));
        if (!closed) kConnectionLog.warn("Соединение не закрылось за {} мс, закрывается в фоне", close_limit.count());
    }
    kConnectionLog.info("Session disconnected");
}

SharedSession LiveSession::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

SharedSession LiveSession::exchange(SharedSession next) {
    std::lock_guard lock(mutex_);
    return std::exchange(current_, std::move(next));
}

runtime::Task<void> LiveSession::end_in_place_of(SharedSession next, std::chrono::milliseconds close_limit,
                                                 std::optional<std::weak_ptr<SharedSession::element_type>> only) {
    SharedSession old;
    {
        std::lock_guard lock(mutex_);
        if (only && only->lock() != current_) co_return;
        old = std::exchange(current_, std::move(next));
        // Counted from the moment it stopped being live (see settled).
        if (old) ++ending_;
    }
    if (!old) co_return;
    co_await tear_down(std::move(old), close_limit);
    {
        std::lock_guard lock(mutex_);
        --ending_;
    }
    ended_.notify_waiters();
}

runtime::Task<void> LiveSession::end_now(std::chrono::milliseconds close_limit) {
    co_await end_in_place_of(nullptr, close_limit);
}

runtime::Task<void> LiveSession::end_if_live(std::weak_ptr<SharedSession::element_type> session) {
    co_await end_in_place_of(nullptr, kCloseLimit, std::move(session));
}

runtime::Task<void> LiveSession::replace(SharedSession next) {
    // Taken out first, so that whoever reads the live session meanwhile finds
    // none rather than the one ending.
    co_await end_in_place_of(nullptr, kCloseLimit);
    co_await end_in_place_of(std::move(next), kCloseLimit);
}

runtime::Task<void> LiveSession::settled() {
    // Bounded: each end is bounded by its close limit.
    const auto deadline = std::chrono::steady_clock::now() + 2 * kCloseLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto woken = ended_.register_waiter();
        SharedSession live_now;
        {
            std::lock_guard lock(mutex_);
            if (ending_ == 0 && !current_) co_return;
            if (ending_ == 0) live_now = current_;
        }
        if (live_now) {
            // A hosted session whose channel closed is about to end by itself.
            bool over = false;
            {
                auto guard = co_await live_now->lock();
                const auto& channel = guard->transport.data_channel;
                over = guard->sender_task && channel && channel->is_closed();
            }
            if (!over) co_return;
        }
        const auto left = std::max<runtime::Duration>(deadline - std::chrono::steady_clock::now(), {});
        auto wait = woken.wait();
        co_await runtime::with_timeout(left, std::move(wait));
    }
}

}  // namespace remote_desktop_core::connection
