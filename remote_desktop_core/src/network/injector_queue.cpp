#include "network/injector_queue.hpp"

#include "log/log.hpp"
#include "network/webrtc_log.hpp"
#include "runtime/notifier.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_thread.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace remote_desktop_core::network {

namespace {

using Clock = std::chrono::steady_clock;
using input::InputEvent;

// A peer's key names are its own text: only so many are remembered as down,
// and only short ones (every real key name is).
constexpr std::size_t kHeldKeysKept = 64;
constexpr std::size_t kLongestKeyKept = 64;

struct Queued {
    InputEvent event;
    Clock::time_point at;
};

// What this session has pressed on the display and not yet released.
struct Held {
    std::set<std::string> keys;
    std::array<bool, 3> buttons{};
    std::int32_t x = 0;
    std::int32_t y = 0;

    bool releases_held(const InputEvent& event) const {
        if (const auto* up = std::get_if<InputEvent::KeyUp>(&event.kind)) return keys.contains(up->key);
        if (const auto* up = std::get_if<InputEvent::MouseUp>(&event.kind)) return buttons[up->button];
        return false;
    }

    void note_applied(const InputEvent& event) {
        std::visit(
            [this](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, InputEvent::KeyDown>) {
                    if (keys.size() < kHeldKeysKept && e.key.size() <= kLongestKeyKept) keys.insert(e.key);
                } else if constexpr (std::is_same_v<T, InputEvent::KeyUp>) {
                    keys.erase(e.key);
                } else if constexpr (std::is_same_v<T, InputEvent::MouseDown> ||
                                     std::is_same_v<T, InputEvent::MouseUp>) {
                    buttons[e.button] = std::is_same_v<T, InputEvent::MouseDown>;
                    x = e.x;
                    y = e.y;
                } else if constexpr (std::is_same_v<T, InputEvent::MouseMove>) {
                    x = e.x;
                    y = e.y;
                }
            },
            event.kind);
    }

    // The events that let go of everything still down.
    std::vector<InputEvent> releases() const {
        std::vector<InputEvent> out;
        for (const auto& key : keys) out.push_back(InputEvent{InputEvent::KeyUp{key, {}}});
        for (std::uint8_t b = 0; b < buttons.size(); ++b) {
            if (buttons[b]) {
                out.push_back(InputEvent{InputEvent::MouseUp{static_cast<input::MouseButton::Value>(b), x, y}});
            }
        }
        return out;
    }
};

}  // namespace

struct InjectorQueue::State {
    std::mutex mutex;
    std::deque<Queued> queued;
    bool stopped = false;
    // Dropped by push, oldest first, because the queue was full; summed up
    // with the shed ones.
    std::size_t refused_full = 0;
    runtime::Notifier wake;
    runtime::TaskHandle task;
    Clock::duration max_lag{};

    std::size_t take_refused() {
        std::lock_guard lock(mutex);
        return std::exchange(refused_full, 0);
    }
};

namespace {

// Stops taking events; what was queued is discarded and counted in one line.
void end_queue(InjectorQueue::State& state) {
    std::size_t discarded = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.stopped) return;
        state.stopped = true;
        discarded = state.queued.size();
        state.queued.clear();
    }
    state.wake.notify_waiters();
    if (discarded > 0) kWebRtcLog.info("Сессия окончена: {} событий ввода не применено — отброшены", discarded);
}

// While a flood lasts, a line at most this often.
constexpr auto kShedSummaryEvery = std::chrono::seconds(10);

// What was shed since the last line, written once the queue has caught up.
struct Shed {
    std::size_t count = 0;
    Clock::time_point since;

    void add(std::size_t n) {
        if (n == 0) return;
        if (count == 0) since = Clock::now();
        count += n;
    }
    void write(Clock::duration max_lag) {
        if (count == 0) return;
        kWebRtcLog.warn("Ввод отстал больше чем на {} мс: {} событий отброшено",
                        std::chrono::duration_cast<std::chrono::milliseconds>(max_lag).count(), count);
        count = 0;
    }
};

runtime::Task<void> apply_events(std::shared_ptr<InjectorQueue::State> state,
                                 std::unique_ptr<input::InputInjector> injector, InjectorQueue::OnError on_error) {
    auto worker = std::make_unique<runtime::WorkerThread>("morvik-input");
    Held held;
    Shed shed;
    for (;;) {
        // Registered before looking, so a push or a stop in between is not missed.
        auto woken = state->wake.register_waiter();
        std::optional<Queued> next;
        bool stopped = false;
        bool newest = false;
        {
            std::lock_guard lock(state->mutex);
            stopped = state->stopped;
            if (!stopped && !state->queued.empty()) {
                next.emplace(std::move(state->queued.front()));
                state->queued.pop_front();
                newest = state->queued.empty();
            }
        }
        if (stopped) break;
        shed.add(state->take_refused());
        if (shed.count > 0 && (!next || Clock::now() - shed.since >= kShedSummaryEvery)) shed.write(state->max_lag);
        if (!next) {
            co_await woken.wait();
            continue;
        }
        // The newest is the viewer's latest word: it is applied however long
        // it waited behind the shed ones.
        if (Clock::now() - next->at > state->max_lag && !newest && !held.releases_held(next->event)) {
            shed.add(1);
            continue;
        }
        // A named callable: g++ 12 destroys a lambda built inside a co_await twice.
        auto inject = [&injector, &next] { return injector->inject(next->event); };
        Result<void> injected = co_await worker->run(std::move(inject));
        if (injected) held.note_applied(next->event);
        if (!injected && on_error) on_error(injected.error());
    }
    shed.add(state->take_refused());
    shed.write(state->max_lag);
    auto releases = held.releases();
    if (!releases.empty()) kWebRtcLog.info("Отпущено клавиш и кнопок, оставшихся нажатыми: {}", releases.size());
    auto release = [&injector, &releases] {
        for (const auto& event : releases) (void)injector->inject(event);
        injector.reset();
    };
    co_await worker->run(std::move(release));
}

}  // namespace

InjectorQueue::InjectorQueue(std::unique_ptr<input::InputInjector> injector, OnError on_error,
                             Clock::duration max_lag)
    : state_(std::make_shared<State>()) {
    state_->max_lag = max_lag;
    state_->task = runtime::TaskHandle::spawn(apply_events(state_, std::move(injector), std::move(on_error)));
}

InjectorQueue::~InjectorQueue() { end_queue(*state_); }

bool InjectorQueue::push(input::InputEvent event) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return false;
        if (state_->queued.size() >= kCapacity) {
            state_->queued.pop_front();
            ++state_->refused_full;
        }
        state_->queued.push_back(Queued{std::move(event), Clock::now()});
    }
    state_->wake.notify_waiters();
    return true;
}

runtime::Task<void> InjectorQueue::stop() {
    auto state = state_;
    end_queue(*state);
    co_await state->task.join();
}

}  // namespace remote_desktop_core::network
