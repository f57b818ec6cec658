#include "commands/standby.hpp"

#include "commands/connection_log.hpp"
#include "commands/manager_step.hpp"
#include "commands/sharing.hpp"
#include "connection/negotiation.hpp"
#include "connection/until_cancelled.hpp"
#include "runtime/time.hpp"
#include "runtime/task.hpp"

#include <boost/asio/multiple_exceptions.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::connection::ConnectionManager;
using core::runtime::Task;

namespace {

// An abort while serving cancels both sides of each cancellable wait, one
// inside the other; their first cause is the cancellation itself, and so
// the end of the listener is seen as one.
std::exception_ptr first_cause(std::exception_ptr e) {
    for (;;) {
        try {
            std::rethrow_exception(e);
        } catch (const boost::asio::multiple_exceptions& group) {
            if (!group.first_exception()) return e;
            e = group.first_exception();
        } catch (...) {
            return e;
        }
    }
}

using Clock = std::chrono::steady_clock;

// Numbers whose last set-up ended without a password: each is refused for a
// while, twice as long after each further such set-up, so that a few
// requesters who never finish cannot keep the host busy for everyone.
class RequesterPauses {
public:
    // The time left of the number's pause, if it is paused.
    std::optional<Clock::duration> left(const std::string& number, Clock::time_point now) const {
        auto it = entries_.find(number);
        if (it == entries_.end() || it->second.until <= now) return std::nullopt;
        return it->second.until - now;
    }

    // Starts the number's next pause; returns its length.
    Clock::duration failed(const std::string& number, Clock::time_point now) {
        const auto& limits = core::runtime::timeouts();
        auto it = entries_.find(number);
        // A long quiet spell forgives what came before.
        if (it != entries_.end() && now - it->second.until > limits.requester_pause_max) {
            entries_.erase(it);
            it = entries_.end();
        }
        if (it == entries_.end()) {
            make_room();
            it = entries_.emplace(number, Entry{}).first;
        }
        auto pause = limits.requester_pause;
        for (std::uint32_t i = 0; i < it->second.repeats && pause < limits.requester_pause_max; ++i) pause *= 2;
        pause = std::min(pause, limits.requester_pause_max);
        it->second.until = now + pause;
        ++it->second.repeats;
        return pause;
    }

    void succeeded(const std::string& number) { entries_.erase(number); }

private:
    // Numbers are cheap for a stranger: the oldest pause goes first.
    static constexpr std::size_t kMaxNumbers = 256;

    struct Entry {
        std::uint32_t repeats = 0;
        Clock::time_point until{};
    };

    void make_room() {
        if (entries_.size() < kMaxNumbers) return;
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        entries_.erase(oldest);
    }

    std::map<std::string, Entry> entries_;
};

// A set-up that the requester left unfinished; a refused password is the
// password throttle's business, a cancel is this side's.
bool unfinished(const core::AppError& error) {
    return error.kind() != core::AppError::Kind::Auth &&
           error.detail() != core::connection::kCancelledText;
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Serves connection requests one at a time with what go_online gave it;
// ends when the client's queue fails or the state is gone.
Task<void> listen(std::string password_hash, std::shared_ptr<core::network::SignalingClient> client,
                  std::weak_ptr<AppState> weak_state, std::uint32_t fps) {
    RequesterPauses pauses;
    for (;;) {
        // No lock of the application state while waiting.
        auto request = co_await ConnectionManager::wait_for_connect_request(client);
        if (!request) {
            kConnectionLog.error("Режим ожидания прерван: {}", request.error().to_string());
            co_return;
        }
        const std::string from = request->from;
        if (pauses.left(from, Clock::now())) {
            // Answered, so an honest viewer learns at once; logged when the pause began.
            auto refused = co_await core::connection::send_refusal(client, from, "offer",
                                                                   core::connection::kBusyReason, request->attempt);
            if (!refused) kConnectionLog.warn("Отказ не ушёл: {}", refused.error().to_string());
            continue;
        }
        kConnectionLog.info("Входящий запрос от {}", from);

        // The state holds this task's handle: only a weak handle is kept between requests.
        auto state = weak_state.lock();
        if (!state) co_return;
        auto manager = co_await ManagerStep::begin(*state);
        if (manager.cancelled()) {
            kConnectionLog.error("Сессия с {} не состоялась: {}", from, core::connection::cancelled_error().to_string());
            continue;
        }
        auto prepared = prepare_capture(*manager, fps);
        if (!prepared) {
            kConnectionLog.error("Не удалось подготовить захват: {}", prepared.error());
            continue;
        }
        core::Result<void> streaming;
        try {
            streaming = co_await manager->start_streaming(from, password_hash, request->attempt);
        } catch (const boost::asio::multiple_exceptions&) {
            std::rethrow_exception(first_cause(std::current_exception()));
        }
        if (streaming) {
            pauses.succeeded(from);
            kConnectionLog.info("Экран отдан {}", from);
        } else {
            kConnectionLog.error("Сессия с {} не состоялась: {}", from, streaming.error().to_string());
            if (unfinished(streaming.error())) {
                const auto pause = pauses.failed(from, Clock::now());
                kConnectionLog.info("Запросы от {} отклоняются {:g} с", from, seconds_of(pause));
            }
        }
    }
}

}  // namespace

Task<Outcome> go_online(AppState& state, const Arguments&) {
    auto credentials = co_await host_credentials(state);
    if (!credentials) co_return failure(std::move(credentials.error()));

    std::shared_ptr<core::network::SignalingClient> client;
    {
        auto manager = co_await ManagerStep::begin(state);
        // A client already there is kept, connected or not.
        if (!manager->signaling) {
            // An unreachable server is retried in the background; the page shows it offline meanwhile.
            auto registered = co_await manager->connect_signaling(std::move(credentials->own_id), true);
            if (!registered) co_return failure(registered.error().to_string());
        }
        client = manager->signaling;
    }
    if (!client) co_return failure("Сигналинг не поднялся");

    {
        auto status = co_await state.signaling_status.lock();
        *status = client->online();
    }
    {
        auto slot = co_await state.listener_task.lock();
        if (auto earlier = std::exchange(*slot, std::nullopt)) earlier->abort();
    }
    auto listener = core::runtime::TaskHandle::spawn(
        listen(std::move(credentials->password_hash), client, state.weak_from_this(), state.fps.load()));
    {
        // Another go_online may have stored its listener meanwhile: one runs.
        auto slot = co_await state.listener_task.lock();
        if (auto other = std::exchange(*slot, std::move(listener))) other->abort();
    }
    // A session still ending (the page turns stand-by on as it leaves one)
    // is told ended first.
    co_await state.live->settled();
    kConnectionLog.info("Режим ожидания включён");
    co_return Value(nlohmann::json("Online"));
}

Task<Outcome> go_offline(AppState& state, const Arguments&) {
    {
        auto slot = co_await state.listener_task.lock();
        if (auto task = std::exchange(*slot, std::nullopt)) {
            task->abort();
            kConnectionLog.info("Режим ожидания выключен");
        }
    }
    co_return Value(nlohmann::json(nullptr));
}

Task<Outcome> is_listening(AppState& state, const Arguments&) {
    bool running = false;
    {
        auto slot = co_await state.listener_task.lock();
        running = *slot && !(*slot)->is_finished();
    }
    co_return Value(nlohmann::json(running));
}

Task<Outcome> signaling_online(AppState& state, const Arguments&) {
    bool online = false;
    {
        auto status = co_await state.signaling_status.lock();
        if (*status) online = (*status)->borrow();
    }
    co_return Value(nlohmann::json(online));
}

}  // namespace remote_desktop_app::commands
