#include "commands/standby.hpp"

#include "commands/connection_log.hpp"
#include "commands/manager_step.hpp"
#include "commands/sharing.hpp"
#include "connection/negotiation.hpp"
#include "connection/until_cancelled.hpp"
#include "input/xdo_injector.hpp"
#include "runtime/time.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace remote_desktop_app::commands {

namespace core = remote_desktop_core;
using core::connection::ConnectionManager;
using core::runtime::Task;

namespace {

using Clock = std::chrono::steady_clock;

// Set-ups served up to the password at the same time: a few strangers who
// never finish leave room for the owner of the password.
constexpr std::size_t kMaxSetUps = 4;
// Refusals sent to one number within one burst; the rest are only counted.
constexpr std::size_t kRefusalsPerBurst = 3;
constexpr std::size_t kMaxTallied = 256;
// A burst of refused requests is summed up once the requests pause this long.
constexpr auto kBurstQuiet = std::chrono::seconds(1);

// A set-up that the requester left before its password; a refused password
// is the password throttle's business, a cancel is this side's.
bool unfinished(const core::connection::SetUpEnd& end) {
    return !end.password_given && end.link.error().detail() != core::connection::kCancelledText;
}

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Refusals of one burst: a few answered per number, one line each for the
// first, one line with the count once the burst is over.
class RefusalTally {
public:
    // Whether this refusal is to be sent.
    bool refused(const std::string& number, std::string_view why) {
        ++total_;
        auto it = counts_.find(number);
        if (it == counts_.end()) {
            if (counts_.size() == kMaxTallied) return false;
            it = counts_.emplace(number, 0).first;
            kConnectionLog.info("Отказываем {}: {}", number, why);
        }
        return ++it->second <= kRefusalsPerBurst;
    }
    void burst_over() {
        for (const auto& [number, count] : counts_) {
            if (count > 1) kConnectionLog.info("Отказано запросов от {}: {}", number, count);
        }
        if (total_ > 0 && counts_.size() == kMaxTallied) kConnectionLog.info("Отказано запросов всего: {}", total_);
        counts_.clear();
        total_ = 0;
    }

private:
    std::map<std::string, std::size_t> counts_;
    std::size_t total_ = 0;
};

// The display's injector, opened at the first event or clipboard use: only
// an accepted password lets either through, so a stranger's set-up opens
// nothing of the display (and set-ups running at once never open it together).
class InjectorOnFirstUse final : public core::input::InputInjector {
public:
    core::Result<void> inject(const core::input::InputEvent& event) override {
        std::lock_guard lock(mutex_);
        auto* injector = opened();
        if (!injector) return core::error::fail(*failure_);
        return injector->inject(event);
    }
    core::Result<std::string> clipboard_get() override {
        std::lock_guard lock(mutex_);
        auto* injector = opened();
        if (!injector) return core::error::fail(*failure_);
        return injector->clipboard_get();
    }
    core::Result<void> clipboard_set(std::string_view text) override {
        std::lock_guard lock(mutex_);
        auto* injector = opened();
        if (!injector) return core::error::fail(*failure_);
        return injector->clipboard_set(text);
    }

private:
    core::input::InputInjector* opened() {
        if (!injector_ && !failure_) {
            auto xdo = core::input::XdoInjector::create();
            if (xdo) {
                injector_ = std::make_unique<core::input::XdoInjector>(std::move(*xdo));
            } else {
                failure_ = xdo.error();
            }
        }
        return injector_.get();
    }

    std::mutex mutex_;
    std::unique_ptr<core::input::InputInjector> injector_;
    std::optional<core::AppError> failure_;
};

// What the listener and its set-ups share.
struct StandBy {
    std::string password_hash;
    std::shared_ptr<core::network::SignalingClient> client;
    core::network::WebRtcPeer peer{{}};
    std::shared_ptr<core::network::SharedThrottle> throttle;
    std::weak_ptr<AppState> weak_state;
    std::uint32_t fps;

    std::mutex mutex;
    struct Running {
        // Ends the set-up.
        std::shared_ptr<core::runtime::Notifier> stop = std::make_shared<core::runtime::Notifier>();
        // Woken once it is over.
        std::shared_ptr<core::runtime::Notifier> done = std::make_shared<core::runtime::Notifier>();
        std::uint64_t order = 0;
        // The number had been turned away for lack of room before.
        bool waited = false;
    };
    // Numbers with a set-up in progress.
    std::map<std::string, Running> running;
    std::uint64_t started = 0;
    // Numbers refused for lack of room: asking again, they go before a
    // number that asked only once. Strangers with a fresh number per try
    // thus cannot crowd out a viewer who keeps asking.
    std::set<std::string> turned_away;
    RefusalTally tally;

    // Under the lock: ends the newest set-up of a number that asked only
    // once, for `from` who was turned away before; the wait for its end.
    std::optional<core::runtime::Notifier::Registration> make_room_for(const std::string& from) {
        if (!turned_away.contains(from)) return std::nullopt;
        Running* newest = nullptr;
        for (auto& [number, setup] : running) {
            if (!setup.waited && (!newest || setup.order > newest->order)) newest = &setup;
        }
        if (!newest) return std::nullopt;
        auto after = newest->done->register_waiter();
        newest->waited = true;  // ended once only
        newest->stop->notify_waiters();
        return after;
    }
    void turn_away(const std::string& from) {
        if (turned_away.size() >= kMaxTallied) turned_away.clear();
        turned_away.insert(from);
    }
    // A password was accepted and its session is being started.
    bool won = false;
    // The listener has ended: no set-up starts any more.
    bool over = false;

    // Ends every set-up still running.
    void end_all() {
        std::lock_guard lock(mutex);
        for (auto& [number, setup] : running) setup.stop->notify_waiters();
    }
};

// Why a request is refused at once, if it is. Under the stand-by's lock.
std::optional<std::string_view> refusal_of(StandBy& standby, AppState& state, const std::string& from) {
    if (state.requester_pauses.left(from, Clock::now())) return "пауза после незавершённого подключения";
    if (standby.running.size() >= kMaxSetUps) return "заняты другими подключениями";
    return std::nullopt;
}

// Answered, so an honest viewer learns at once; a few times per burst.
Task<void> refuse(std::shared_ptr<StandBy> standby, std::string from, std::optional<std::string> attempt,
                  std::string_view why) {
    bool send = false;
    {
        std::lock_guard lock(standby->mutex);
        send = standby->tally.refused(from, why);
    }
    if (!send) co_return;
    auto refused = co_await core::connection::send_refusal(standby->client, std::move(from), "offer",
                                                           core::connection::kBusyReason, std::move(attempt));
    if (!refused) kConnectionLog.warn("Отказ не ушёл: {}", refused.error().to_string());
}

// One requester, up to its password and, when it wins, its session. A
// request of a number whose set-up is still ending waits for that end.
Task<void> serve(std::shared_ptr<StandBy> standby, std::string from, std::optional<std::string> attempt,
                 std::optional<core::runtime::Notifier::Registration> after) {
    if (after) co_await after->wait();
    std::optional<core::runtime::Notifier::Registration> since;
    std::optional<std::string_view> why;
    {
        auto state = standby->weak_state.lock();
        if (!state) co_return;
        std::lock_guard lock(standby->mutex);
        if (standby->over) co_return;
        why = standby->running.contains(from) ? std::optional<std::string_view>("заняты другими подключениями")
                                              : refusal_of(*standby, *state, from);
        if (!why) {
            auto& mine = standby->running[from];
            mine.order = ++standby->started;
            mine.waited = standby->turned_away.erase(from) > 0;
            since.emplace(mine.stop->register_waiter());
        } else if (standby->running.size() >= kMaxSetUps) {
            standby->turn_away(from);
        }
    }
    if (why) {
        co_await refuse(standby, std::move(from), std::move(attempt), *why);
        co_return;
    }
    kConnectionLog.info("Входящий запрос от {}", from);
    auto injector = std::make_unique<InjectorOnFirstUse>();
    const auto& limits = core::runtime::timeouts();
    core::connection::HostSetUp setup{standby->client, standby->peer, standby->throttle, std::move(injector),
                                      standby->password_hash, limits.standby_answer, limits.standby_password};
    auto end = co_await ConnectionManager::offer_screen(std::move(setup), from, std::move(attempt), *since);
    bool first = false;
    std::shared_ptr<core::runtime::Notifier> done;
    {
        std::lock_guard lock(standby->mutex);
        auto it = standby->running.find(from);
        done = it->second.done;
        standby->running.erase(it);
        if (end.link && !standby->won) first = standby->won = true;
    }
    done->notify_waiters();
    auto state = standby->weak_state.lock();
    if (end.link && first && state) {
        // The first right password: the others' set-ups end here.
        standby->end_all();
        auto manager = co_await ManagerStep::begin(*state);
        // The screen is opened only now, for the owner of the password.
        auto prepared = prepare_capture(*manager, standby->fps);
        core::Result<void> streaming;
        if (prepared) {
            streaming = co_await manager->stream_to(from, std::move(*end.link));
        } else {
            kConnectionLog.error("Не удалось подготовить захват: {}", prepared.error());
            streaming = core::error::fail(core::AppError::Capture(prepared.error()));
            co_await end.link->receiver->stop();
            co_await end.link->transport.peer_connection->close();
        }
        {
            std::lock_guard lock(standby->mutex);
            standby->won = false;
        }
        if (streaming) {
            state->requester_pauses.succeeded(from);
            kConnectionLog.info("Экран отдан {}", from);
        } else {
            kConnectionLog.error("Сессия с {} не состоялась: {}", from, streaming.error().to_string());
        }
        co_return;
    }
    if (end.link) {
        // Another right password came first.
        co_await end.link->receiver->stop();
        co_await end.link->transport.peer_connection->close();
        kConnectionLog.info("Сессия с {} не состоялась: {}", from, core::connection::kBusyReason);
        co_return;
    }
    kConnectionLog.error("Сессия с {} не состоялась: {}", from, end.link.error().to_string());
    if (state && unfinished(end)) {
        const auto pause = state->requester_pauses.failed(from, Clock::now());
        kConnectionLog.info("Запросы от {} отклоняются {:g} с", from, seconds_of(pause));
    }
}

// Serves connection requests with what go_online gave it, several up to
// their passwords at once; ends when the client's queue fails or the state is gone.
Task<void> listen(std::shared_ptr<StandBy> standby) {
    // However the listener ends, its set-ups end with it.
    struct EndAll {
        std::shared_ptr<StandBy> standby;
        ~EndAll() {
            {
                std::lock_guard lock(standby->mutex);
                standby->over = true;
            }
            standby->end_all();
        }
    } end_all{standby};
    std::vector<core::runtime::TaskHandle> setups;
    for (;;) {
        // No lock of the application state while waiting.
        auto next = ConnectionManager::wait_for_connect_request(standby->client);
        auto request = co_await core::runtime::with_timeout(kBurstQuiet, std::move(next));
        if (!request) {
            std::lock_guard lock(standby->mutex);
            standby->tally.burst_over();
            continue;
        }
        if (!*request) {
            kConnectionLog.error("Режим ожидания прерван: {}", request->error().to_string());
            co_return;
        }
        std::string from = (*request)->from;
        auto state = standby->weak_state.lock();
        if (!state) co_return;
        std::optional<core::runtime::Notifier::Registration> after;
        std::optional<std::string_view> why;
        {
            std::lock_guard lock(standby->mutex);
            auto earlier = standby->running.find(from);
            if (earlier != standby->running.end()) {
                after.emplace(earlier->second.done->register_waiter());
            } else {
                why = refusal_of(*standby, *state, from);
                if (why && standby->running.size() >= kMaxSetUps && !state->requester_pauses.left(from, Clock::now())) {
                    after = standby->make_room_for(from);
                    if (after) {
                        why.reset();
                    } else {
                        standby->turn_away(from);
                    }
                }
            }
        }
        if (why) {
            co_await refuse(standby, std::move(from), std::move((*request)->attempt), *why);
            continue;
        }
        std::erase_if(setups, [](const core::runtime::TaskHandle& t) { return t.is_finished(); });
        setups.push_back(core::runtime::TaskHandle::spawn(
            serve(standby, std::move(from), std::move((*request)->attempt), std::move(after))));
    }
}

}  // namespace

Task<Outcome> go_online(AppState& state, const Arguments&) {
    auto credentials = co_await host_credentials(state);
    if (!credentials) co_return failure(std::move(credentials.error()));

    std::shared_ptr<core::network::SignalingClient> client;
    core::network::WebRtcPeer peer({});
    std::shared_ptr<core::network::SharedThrottle> throttle;
    {
        auto manager = co_await ManagerStep::begin(state);
        // A client already there is kept, connected or not.
        if (!manager->signaling) {
            // An unreachable server is retried in the background; the page shows it offline meanwhile.
            auto registered = co_await manager->connect_signaling(std::move(credentials->own_id), true);
            if (!registered) co_return failure(registered.error().to_string());
        }
        client = manager->signaling;
        peer = manager->peer;
        throttle = manager->password_throttle;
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
    auto standby = std::make_shared<StandBy>();
    standby->password_hash = std::move(credentials->password_hash);
    standby->client = client;
    standby->peer = peer;
    standby->throttle = throttle;
    standby->weak_state = state.weak_from_this();
    standby->fps = state.fps.load();
    auto listener = core::runtime::TaskHandle::spawn(listen(std::move(standby)));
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
    // Stand-by is no longer wanted: what it remembered of requesters goes.
    state.requester_pauses.clear();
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
