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

runtime::Task<void> LiveSession::end_now(std::chrono::milliseconds close_limit) {
    if (auto old = exchange(nullptr)) co_await tear_down(std::move(old), close_limit);
}

}  // namespace remote_desktop_core::connection
