// Every wait must honour per-operation cancellation: a cancelled wait ends
// promptly (about 50 ms is the aim; 1 s is asserted so nothing is timed).

#include "helpers.hpp"

#include "runtime/async_mutex.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notifier.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <string>

namespace remote_desktop_core::runtime::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// Every primitive in a state where its wait cannot finish by itself.
struct Blocked {
    // Locked by block, so any further lock must wait.
    AsyncMutex<int> mutex{0};
    // Keeps the guard from block alive for the whole test, so the mutex stays held.
    std::optional<AsyncMutex<int>::Guard> held;
    // Nothing is ever sent on this channel, so recv waits.
    std::pair<Sender<int>, Receiver<int>> empty = bounded<int>(1);
    // block fills its one slot, so a further send waits for space.
    std::pair<Sender<int>, Receiver<int>> full = bounded<int>(1);
    // Never sent to after creation, so changed has nothing new to report.
    std::pair<WatchSender<int>, WatchReceiver<int>> watched = watch<int>(0);
    // The sender is kept and never sends, so the wait neither gets a value nor sees the end.
    std::pair<OneshotSender<int>, OneshotReceiver<int>> shot = oneshot<int>();
    Notifier notifier;
    // Registered but never notified, so its wait cannot return.
    Notifier::Registration registration = notifier.register_waiter();
    // A task asleep for an hour, so joining it waits.
    TaskHandle endless = TaskHandle::spawn(sleep_for(std::chrono::hours(1)));

    // Aborts the sleeping task so it does not outlive the test that spawned it.
    ~Blocked() { endless.abort(); }
};

// A named way to start one blocking wait on a Blocked.
struct Wait {
    const char* name;
    std::function<Task<void>(Blocked&)> start;
};

// Each listed wait must stay pending on a freshly blocked Blocked, until something cancels it.
const Wait kWaits[] = {
    {"AsyncMutex::lock", [](Blocked& b) -> Task<void> { auto g = co_await b.mutex.lock(); }},
    {"Receiver::recv", [](Blocked& b) -> Task<void> { co_await b.empty.second.recv(); }},
    {"Sender::send", [](Blocked& b) -> Task<void> { co_await b.full.first.send(2); }},
    {"WatchReceiver::changed", [](Blocked& b) -> Task<void> { co_await b.watched.second.changed(); }},
    {"OneshotReceiver::wait", [](Blocked& b) -> Task<void> { co_await b.shot.second.wait(); }},
    {"Registration::wait", [](Blocked& b) { return b.registration.wait(); }},
    {"Notifier::notified", [](Blocked& b) { return b.notifier.notified(); }},
    {"sleep_for", [](Blocked&) { return sleep_for(std::chrono::hours(1)); }},
    {"TaskHandle::join", [](Blocked& b) { return b.endless.join(); }},
};

// Must run before any wait starts: it takes the mutex and fills the channel named full.
Task<void> block(Blocked& b) {
    b.held.emplace(co_await b.mutex.lock());
    EXPECT_EQ(b.full.first.try_send(1), TrySend::Ok);
}

// Aborting the task holding each wait must end it within ends_within's 1 s default.
TEST(Cancellation, AbortEndsEveryWaitPromptly) {
    for (const Wait& wait : kWaits) {
        SCOPED_TRACE(wait.name);
        block_on([&]() -> Task<void> {
            Blocked b;
            co_await block(b);
            // spawn_here pauses briefly, so the task has reached its wait before the checks below.
            TaskHandle task = co_await spawn_here(wait.start(b));
            EXPECT_FALSE(task.is_finished());
            task.abort();
            bool ended = co_await ends_within(task);
            EXPECT_TRUE(ended);
        }());
    }
}

// Each wait is raced against a notifier; notifying it makes the second branch win, and the
// operator then cancels the losing wait.
TEST(Cancellation, LosingARaceEndsEveryWaitPromptly) {
    for (const Wait& wait : kWaits) {
        SCOPED_TRACE(wait.name);
        block_on([&]() -> Task<void> {
            Blocked b;
            co_await block(b);
            Notifier stop;
            auto race = [&]() -> Task<void> {
                auto r = co_await (wait.start(b) || stop.notified());
                // Index 1 means stop.notified() won, so the wait under test did not finish by
                // itself.
                EXPECT_EQ(r.index(), 1u);
            };
            TaskHandle task = co_await spawn_here(race());
            EXPECT_FALSE(task.is_finished());
            stop.notify_waiters();
            bool ended = co_await ends_within(task);
            EXPECT_TRUE(ended);
        }());
    }
}

}  // namespace
}  // namespace remote_desktop_core::runtime::test
