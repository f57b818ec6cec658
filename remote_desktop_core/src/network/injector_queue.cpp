#include "network/injector_queue.hpp"

#include "log/log.hpp"
#include "network/webrtc_log.hpp"
#include "platform/lateness.hpp"
#include "platform/wall_clock.hpp"
#include "runtime/notifier.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_thread.hpp"

#include <algorithm>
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
    // How much longer than the quickest input it took to get here.
    Clock::duration late{};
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

bool is_release(const InputEvent& event) {
    return std::holds_alternative<InputEvent::KeyUp>(event.kind) ||
           std::holds_alternative<InputEvent::MouseUp>(event.kind);
}

// The one to shed from a queue over its capacity: the oldest pointer move,
// else the oldest event that lets go of nothing, else (only releases are
// queued, so nothing queued presses anything) the oldest release that is not
// the first one of something held. The held are far fewer than the queue.
std::deque<Queued>::iterator overflow_victim(std::deque<Queued>& queued, const Held& held) {
    auto move = std::find_if(queued.begin(), queued.end(), [](const Queued& q) {
        return std::holds_alternative<InputEvent::MouseMove>(q.event.kind);
    });
    if (move != queued.end()) return move;
    auto other = std::find_if(queued.begin(), queued.end(), [](const Queued& q) { return !is_release(q.event); });
    if (other != queued.end()) return other;
    std::set<std::string> keys_kept;
    std::array<bool, 3> buttons_kept{};
    for (auto it = queued.begin(); it != queued.end(); ++it) {
        if (!held.releases_held(it->event)) return it;
        if (const auto* up = std::get_if<InputEvent::KeyUp>(&it->event.kind)) {
            if (!keys_kept.insert(up->key).second) return it;
        } else {
            const auto button = std::get<InputEvent::MouseUp>(it->event.kind).button;
            if (std::exchange(buttons_kept[button], true)) return it;
        }
    }
    return queued.begin();
}

}  // namespace

struct InjectorQueue::State {
    std::mutex mutex;
    std::deque<Queued> queued;
    // Kept by the applying task, read by push to choose what a full queue sheds.
    Held held;
    bool stopped = false;
    // Shed by push because the queue was full; summed up with the ones shed for their age.
    std::size_t refused_full = 0;
    runtime::Notifier wake;
    runtime::TaskHandle task;
    Clock::duration max_lag{};
    InjectorQueue::WallClock wall_clock;
    // The viewer's stamps against this side's clock.
    platform::Lateness lateness{0};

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
    Shed shed;
    for (;;) {
        // Registered before looking, so a push or a stop in between is not missed.
        auto woken = state->wake.register_waiter();
        std::optional<Queued> next;
        bool stopped = false;
        bool newest = false;
        bool releases_held = false;
        {
            std::lock_guard lock(state->mutex);
            stopped = state->stopped;
            if (!stopped && !state->queued.empty()) {
                next.emplace(std::move(state->queued.front()));
                state->queued.pop_front();
                newest = state->queued.empty();
                releases_held = state->held.releases_held(next->event);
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
        // it waited here behind the shed ones, but not when the link held it up.
        const bool too_old = Clock::now() - next->at + next->late > state->max_lag;
        if (too_old && !(newest && next->late <= state->max_lag) && !releases_held) {
            shed.add(1);
            continue;
        }
        // A named callable: g++ 12 destroys a lambda built inside a co_await twice.
        auto inject = [&injector, &next] { return injector->inject(next->event); };
        Result<void> injected = co_await worker->run(std::move(inject));
        if (injected) {
            std::lock_guard lock(state->mutex);
            state->held.note_applied(next->event);
        }
        if (!injected && on_error) on_error(injected.error());
    }
    shed.add(state->take_refused());
    shed.write(state->max_lag);
    std::vector<InputEvent> releases;
    {
        std::lock_guard lock(state->mutex);
        releases = state->held.releases();
    }
    if (!releases.empty()) kWebRtcLog.info("Отпущено клавиш и кнопок, оставшихся нажатыми: {}", releases.size());
    auto release = [&injector, &releases] {
        for (const auto& event : releases) (void)injector->inject(event);
        injector.reset();
    };
    co_await worker->run(std::move(release));
}

}  // namespace

InjectorQueue::InjectorQueue(std::unique_ptr<input::InputInjector> injector, OnError on_error,
                             Clock::duration max_lag, WallClock wall_clock)
    : state_(std::make_shared<State>()) {
    state_->max_lag = max_lag;
    state_->lateness = platform::Lateness(std::chrono::duration_cast<std::chrono::milliseconds>(max_lag).count());
    state_->wall_clock = wall_clock ? std::move(wall_clock)
                                    : [] { return static_cast<std::int64_t>(platform::wall_clock_ms()); };
    state_->task = runtime::TaskHandle::spawn(apply_events(state_, std::move(injector), std::move(on_error)));
}

InjectorQueue::~InjectorQueue() { end_queue(*state_); }

bool InjectorQueue::push(input::InputEvent event, std::optional<std::uint64_t> made_at) {
    {
        std::lock_guard lock(state_->mutex);
        auto& state = *state_;
        if (state.stopped) return false;
        Queued queued{std::move(event), Clock::now()};
        if (made_at) queued.late = std::chrono::milliseconds(state.lateness.of(*made_at, state.wall_clock()));
        state.queued.push_back(std::move(queued));
        if (state.queued.size() > kCapacity) {
            state.queued.erase(overflow_victim(state.queued, state.held));
            ++state.refused_full;
        }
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
