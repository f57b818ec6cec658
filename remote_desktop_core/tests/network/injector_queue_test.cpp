#include "network/injector_queue.hpp"

#include "log/test_sink.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/eventually.hpp"
#include "support/fakes/fake_injector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace remote_desktop_core::test {
namespace {

using input::InputEvent;
using network::InjectorQueue;
using namespace std::chrono_literals;

using Record = FakeInjector::Record;

// Slow like the real one (a key takes 12 ms).
std::unique_ptr<FakeInjector> slow(const std::shared_ptr<Record>& record, std::chrono::milliseconds per_event) {
    record->delay = per_event;
    return std::make_unique<FakeInjector>(record);
}

int calls(Record& record) {
    std::lock_guard lock(record.mutex);
    return record.calls;
}

InputEvent move(int x) { return InputEvent{InputEvent::MouseMove{x, 0}}; }
InputEvent key_down(std::string key) { return InputEvent{InputEvent::KeyDown{std::move(key), {}}}; }
InputEvent key_up(std::string key) { return InputEvent{InputEvent::KeyUp{std::move(key), {}}}; }

TEST(InjectorQueue, AppliesQueuedEventsInOrderOnAThreadOfTheirOwn) {
    auto record = std::make_shared<Record>();
    auto errors = std::make_shared<std::atomic<int>>(0);
    constexpr int kEvents = 300;
    for (int call = 7; call < kEvents; call += 10) record->fail_on.push_back(call);
    {
        // A lag limit far above the burst's 0.6 s: nothing is shed.
        InjectorQueue queue(slow(record, 2ms), [errors](const AppError&) { ++*errors; },
                            60s);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kEvents; ++i) EXPECT_TRUE(queue.push(move(i)));
        // Pushing never waits for the injector.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2 * kEvents));
        ASSERT_TRUE(eventually([&] { return calls(*record) == kEvents; }, 20s));
    }
    ASSERT_TRUE(eventually([&] { return record->gone(); }, 5s));
    std::lock_guard lock(record->mutex);
    std::vector<int> seen, expected;
    for (const auto& event : record->events) seen.push_back(std::get<InputEvent::MouseMove>(event.kind).x);
    for (int i = 0; i < kEvents; ++i) {
        if (i % 10 != 7) expected.push_back(i);
    }
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(record->threads.size(), static_cast<std::size_t>(kEvents));
    for (const auto& id : record->threads) EXPECT_EQ(id, record->threads.front());
    EXPECT_FALSE(record->on_pool);
    EXPECT_EQ(errors->load(), kEvents / 10);
}

// However the session ends (stop, or its last handle released), what is
// still queued is discarded, counted in one line, and what is down is let go.
TEST(InjectorQueue, AnEndedQueueDiscardsWhatIsQueuedAndReleasesWhatIsDown) {
    for (const bool by_stop : {true, false}) {
        SCOPED_TRACE(by_stop ? "stop" : "last handle released");
        log::TestSink sink;
        auto record = std::make_shared<Record>();
        constexpr int kMoves = 200;  // 2.4 s of work
        auto queue = std::make_unique<InjectorQueue>(slow(record, 12ms), nullptr, 60s);
        queue->push(key_down("Shift"));
        queue->push(InputEvent{InputEvent::MouseDown{input::MouseButton::Right, 5, 6}});
        for (int i = 0; i < kMoves; ++i) queue->push(move(1000 + i));
        ASSERT_TRUE(eventually([&] { return record->applied() >= 4; }, 5s));
        if (by_stop) {
            runtime::block_on(queue->stop());
            EXPECT_FALSE(queue->push(move(1)));
        }
        queue.reset();
        ASSERT_TRUE(eventually([&] { return record->gone(); }, 5s));
        const auto applied_at_end = record->applied();
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(record->applied(), applied_at_end) << "events applied after the end";

        std::lock_guard lock(record->mutex);
        const auto& events = record->events;
        ASSERT_GE(events.size(), 4u);
        // The last two are the releases, at the last position the pointer was sent to.
        const auto last_x = std::get<InputEvent::MouseMove>(events[events.size() - 3].kind).x;
        EXPECT_EQ(events[events.size() - 2], key_up("Shift"));
        EXPECT_EQ(events.back(), (InputEvent{InputEvent::MouseUp{input::MouseButton::Right, last_x, 0}}));
        const std::size_t discarded = kMoves + 2 - (events.size() - 2);
        EXPECT_GT(discarded, 0u);
        EXPECT_EQ(sink.count(fmt::format("Сессия окончена: {} событий ввода не применено — отброшены", discarded)), 1u);
        EXPECT_EQ(sink.count("Отпущено клавиш и кнопок, оставшихся нажатыми: 2"), 1u);
    }
}

// A flood never waits behind more than the lag limit of earlier input: what
// waited longer is shed, except the release of a key that is down.
TEST(InjectorQueue, InputOlderThanTheLagLimitIsShedButAHeldKeyIsStillReleased) {
    log::TestSink sink;
    auto record = std::make_shared<Record>();
    constexpr int kMoves = 300;  // 3 s of work
    constexpr auto kPerEvent = 10ms;
    constexpr auto kLag = 200ms;
    InjectorQueue queue(slow(record, kPerEvent), nullptr, kLag);
    queue.push(key_down("ArrowLeft"));
    for (int i = 0; i < kMoves; ++i) {
        queue.push(move(i));
        if (i == kMoves / 2) {
            queue.push(key_down("F5"));
            queue.push(key_up("F5"));
        }
    }
    queue.push(key_up("ArrowLeft"));
    // Caught up: the last event is applied and the shed ones are summed up.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(record->mutex);
            return !record->events.empty() && record->events.back() == key_up("ArrowLeft") &&
                   !sink.messages(log::Level::Warn).empty();
        },
        10s));
    runtime::block_on(queue.stop());

    std::lock_guard lock(record->mutex);
    const auto& events = record->events;
    // Each event starts at least kPerEvent after the one before, all were
    // queued at once: only those that started within kLag were applied.
    const auto moves = std::count_if(events.begin(), events.end(), [](const InputEvent& e) {
        return std::holds_alternative<InputEvent::MouseMove>(e.kind);
    });
    EXPECT_LE(moves, kLag / kPerEvent + 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), key_down("F5")), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), key_up("F5")), 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), key_down("ArrowLeft"));
    EXPECT_EQ(events.back(), key_up("ArrowLeft"));
    const auto shed = kMoves + 2 - (static_cast<std::size_t>(moves));
    EXPECT_EQ(sink.messages(log::Level::Warn),
              std::vector<std::string>{fmt::format("Ввод отстал больше чем на 200 мс: {} событий отброшено", shed)});
}

// Input typed while the link was out arrives in one burst when it returns.
// Judged by when the viewer made it, whatever the two clocks read: what is
// more than the lag limit late is shed, except the release of a held key; an
// older viewer's unstamped input is judged as before, by its time here.
TEST(InjectorQueue, InputHeldUpInTheLinkIsJudgedByWhenTheViewerMadeIt) {
    constexpr std::int64_t kViewerAhead = 3'600'000;  // the viewer's clock reads an hour later
    constexpr std::int64_t kLinkDelay = 20;
    constexpr std::int64_t kOutage = 10'000;
    for (const bool stamped : {true, false}) {
        SCOPED_TRACE(stamped ? "stamped" : "older viewer");
        log::TestSink sink;
        auto record = std::make_shared<Record>();
        auto host_clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
        InjectorQueue queue(std::make_unique<FakeInjector>(record), nullptr, 1s, [host_clock] { return host_clock->load(); });
        // Made `ago` ms before it reaches the host, on the viewer's clock.
        const auto push = [&](InputEvent event, std::int64_t ago) {
            const auto made = static_cast<std::uint64_t>(host_clock->load() + kViewerAhead - ago);
            queue.push(std::move(event), stamped ? std::optional(made) : std::nullopt);
        };
        push(key_down("ArrowLeft"), kLinkDelay);
        push(move(-1), kLinkDelay);
        ASSERT_TRUE(eventually([&] { return record->applied() == 2; }, 5s));

        // Typed during the outage, one event every 100 ms, all arriving now.
        host_clock->fetch_add(kOutage + kLinkDelay);
        std::vector<std::pair<InputEvent, std::int64_t>> burst;
        for (std::int64_t t = 50; t < kOutage; t += 100) {
            // None close to the limit: a loaded machine's own delay must not decide.
            if (std::abs(kOutage - t - 1000) < 250) continue;
            burst.emplace_back(move(static_cast<int>(t)), kOutage + kLinkDelay - t);
            if (t == 2050) burst.emplace_back(key_down("a"), kOutage + kLinkDelay - t);
            if (t == 5050) burst.emplace_back(key_up("ArrowLeft"), kOutage + kLinkDelay - t);
            if (t == 9550) burst.emplace_back(key_down("b"), kOutage + kLinkDelay - t);
        }
        for (const auto& [event, ago] : burst) push(event, ago);
        ASSERT_TRUE(eventually([&] { return record->applied() > 2 && record->snapshot().back() == move(9950); }, 5s));
        const auto applied = record->snapshot();
        runtime::block_on(queue.stop());

        std::vector<InputEvent> expected{key_down("ArrowLeft"), move(-1)};
        for (const auto& [event, ago] : burst) {
            const bool late = ago - kLinkDelay > 1000;
            if (!stamped || !late || event == key_up("ArrowLeft")) expected.push_back(event);
        }
        EXPECT_EQ(applied, expected);
        // Summed up each time the queue caught up, which it may do while the burst is still being pushed.
        std::size_t summed = 0;
        const std::regex summary("Ввод отстал больше чем на 1000 мс: ([0-9]+) событий отброшено");
        for (const auto& line : sink.messages(log::Level::Warn)) {
            std::smatch count;
            ASSERT_TRUE(std::regex_match(line, count, summary)) << line;
            summed += std::stoul(count[1]);
        }
        EXPECT_EQ(summed, burst.size() + 2 - expected.size());
    }
}

// A queue over its capacity sheds one event per event pushed: pointer moves
// first, then what lets go of nothing, never the release of a held key.
TEST(InjectorQueue, AFullQueueShedsMovesFirstAndNeverTheReleaseOfAHeldKey) {
    constexpr std::size_t kOver = 200;
    const auto repeat = [](std::size_t n, const auto& make) {
        std::vector<InputEvent> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
        return out;
    };
    const auto moves = [](std::size_t i) { return move(static_cast<int>(i)); };
    const auto typed = [](std::size_t i) { return key_down(std::string(1, static_cast<char>('c' + i % 20))); };
    const auto other_ups = [](std::size_t) { return key_up("F5"); };
    const struct {
        const char* name;
        std::vector<InputEvent> flood;
    } cases[] = {
        {"moves", repeat(InjectorQueue::kCapacity + kOver, moves)},
        {"typed keys", repeat(InjectorQueue::kCapacity + kOver, typed)},
        {"releases of keys not held", repeat(InjectorQueue::kCapacity + kOver, other_ups)},
        {"keys among more moves", [&] {
             auto flood = repeat(InjectorQueue::kCapacity / 2, typed);
             auto more = repeat(InjectorQueue::kCapacity, moves);
             flood.insert(flood.begin() + 100, more.begin(), more.end());
             return flood;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last one, known by its key, tells that the queue has caught up.
        auto flood = c.flood;
        flood.push_back(key_up("Home"));
        log::TestSink sink;
        auto record = std::make_shared<Record>();
        InjectorQueue queue(std::make_unique<FakeInjector>(record), nullptr, 60s);
        queue.push(key_down("ArrowLeft"));
        ASSERT_TRUE(eventually([&] { return record->applied() == 1; }, 5s));
        // The injector stalls on the next event while the queue fills up behind it.
        {
            std::lock_guard lock(record->mutex);
            record->delay = 1s;
        }
        queue.push(move(-1));
        std::this_thread::sleep_for(100ms);
        queue.push(key_up("ArrowLeft"));
        for (const auto& event : flood) queue.push(event);
        {
            std::lock_guard lock(record->mutex);
            record->delay = 0ms;
        }
        ASSERT_TRUE(eventually([&] { return record->snapshot().back() == key_up("Home"); }, 10s));
        const auto events = record->snapshot();
        runtime::block_on(queue.stop());

        EXPECT_EQ(std::count(events.begin(), events.end(), key_up("ArrowLeft")), 1);
        const auto is_move = [](const InputEvent& e) { return std::holds_alternative<InputEvent::MouseMove>(e.kind); };
        const auto flood_moves = std::count_if(flood.begin(), flood.end(), is_move);
        if (flood_moves > 0 && static_cast<std::size_t>(flood_moves) >= flood.size() + 3 - InjectorQueue::kCapacity) {
            // Enough moves to shed: every other event is applied.
            EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const InputEvent& e) { return !is_move(e); }),
                      static_cast<std::ptrdiff_t>(flood.size() - flood_moves + 2));
        }
        const auto shed = flood.size() + 3 - events.size();
        EXPECT_GE(shed, flood.size() + 1 - InjectorQueue::kCapacity);
        EXPECT_EQ(sink.messages(log::Level::Warn),
                  std::vector<std::string>{fmt::format("Ввод отстал больше чем на 60000 мс: {} событий отброшено", shed)});
    }
}

}  // namespace
}  // namespace remote_desktop_core::test
