/*
 * Tests the waiting primitives used alongside the channels. AsyncMutex hands its value to waiters
 * in the order they asked. Notifier wakes only registrations made before notify_waiters. The watch
 * pair carries a latest value with change waits. A oneshot carries a single value or reports that
 * its sender ended. Each test runs inside block_on and uses spawn_here to order spawned waits and
 * ends_within to bound how long it waits for them.
 */
#include "helpers.hpp"

#include "runtime/async_mutex.hpp"
#include "runtime/notifier.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

namespace remote_desktop_core::runtime::test {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(AsyncMutex, HandsTheLockOnInTheOrderOfAsking) {
    block_on([]() -> Task<void> {
        AsyncMutex<std::vector<int>> mutex{std::vector<int>{}};
        // The lock is held first, so each spawned task must queue.
        auto held = co_await mutex.lock();
        std::vector<TaskHandle> waiters;
        for (int id = 1; id <= 4; ++id) {
            // spawn_here's pause lets each waiter queue before the next spawns, so the ids are
            // queued in order 1 to 4.
            waiters.push_back(co_await spawn_here([](AsyncMutex<std::vector<int>>& m, int id) -> Task<void> {
                auto guard = co_await m.lock();
                guard->push_back(id);
                co_await sleep_for(1ms);  // held across a suspension
            }(mutex, id)));
        }
        EXPECT_FALSE(mutex.try_lock().has_value());  // FIFO: no barging past the queue
        { auto released = std::move(held); }
        // Each waiter takes the lock in turn and holds it over a sleep, so the later ones wait on
        // the earlier ones.
        for (auto& w : waiters) {
            bool ended = co_await ends_within(w);
            EXPECT_TRUE(ended);
        }
        auto guard = mutex.try_lock();
        EXPECT_TRUE(guard.has_value());
        if (guard) {
            // The ids appear in the order the waiters queued.
            EXPECT_EQ(**guard, (std::vector<int>{1, 2, 3, 4}));
        }
    }());
}

TEST(AsyncMutex, CancelledWaitLeavesTheQueueCleanly) {
    block_on([]() -> Task<void> {
        AsyncMutex<std::string> mutex{"free"};
        auto held = co_await mutex.lock();
        bool first_gave_up = false;
        std::string second_saw;
        // The first waiter gives up (raced by a timer), the second is aborted,
        // the third must then get the lock.
        // Named: a spawned lambda's captures must outlive the task.
        auto give_up = [&]() -> Task<void> {
            // The lock is held, so the 20 ms timer wins and the lock request is cancelled.
            auto r = co_await (mutex.lock() || sleep_for(20ms));
            first_gave_up = r.index() == 1;
        };
        // This waiter is aborted while queued, so it never gets the lock.
        auto wait_forever = [&]() -> Task<void> { auto g = co_await mutex.lock(); };
        // Stores the value it finds in second_saw, then writes "third" for the final check.
        auto take = [&]() -> Task<void> {
            auto g = co_await mutex.lock();
            second_saw = *g;
            *g = "third";
        };
        TaskHandle first = co_await spawn_here(give_up());
        TaskHandle second = co_await spawn_here(wait_forever());
        TaskHandle third = co_await spawn_here(take());
        // The abort comes while the task is queued behind the holder.
        second.abort();
        bool first_ended = co_await ends_within(first);
        bool second_ended = co_await ends_within(second);
        // The first waiter must have ended through the timer, not by getting the lock.
        EXPECT_TRUE(first_ended && first_gave_up);
        EXPECT_TRUE(second_ended);
        *held = "holder";
        { auto released = std::move(held); }
        bool third_ended = co_await ends_within(third);
        EXPECT_TRUE(third_ended);
        // The third waiter got the lock straight from the holder, since both earlier waiters had
        // left the queue.
        EXPECT_EQ(second_saw, "holder");
        auto g = mutex.try_lock();
        // Once the third waiter's guard is gone the mutex is free, so try_lock succeeds.
        EXPECT_TRUE(g.has_value());
        if (g) {
            EXPECT_EQ(**g, "third");
        }
    }());
}

TEST(Notifier, WakesOnlyRegistrationsMadeBeforeTheCall) {
    block_on([]() -> Task<void> {
        Notifier notifier;
        // Registered before the notify, so it counts as woken.
        auto before = notifier.register_waiter();
        bool parked_woken = false;
        auto park = [&]() -> Task<void> {
            // notified() waits from this point, before notify_waiters runs, so it is woken too.
            co_await notifier.notified();
            parked_woken = true;
        };
        TaskHandle parked = co_await spawn_here(park());
        notifier.notify_waiters();
        // Registered after the notify, so that call does not reach it.
        auto after = notifier.register_waiter();

        EXPECT_TRUE(before.woken());
        EXPECT_FALSE(after.woken());
        bool parked_ended = co_await ends_within(parked);
        EXPECT_TRUE(parked_ended && parked_woken);
        bool before_returns = co_await with_timeout(1s, before.wait());
        EXPECT_TRUE(before_returns);  // woken before it began waiting: returns at once
        bool after_returns = co_await with_timeout(20ms, after.wait());
        EXPECT_FALSE(after_returns);  // no permit is stored

        // A second notify reaches the later registration, and its wait returns.
        notifier.notify_waiters();
        after_returns = co_await with_timeout(1s, after.wait());
        EXPECT_TRUE(after_returns);
    }());
}

TEST(Watch, LatestValueAndChanges) {
    block_on([]() -> Task<void> {
        // The receiver starts at 1 with nothing unseen.
        auto [tx, rx] = watch<int>(1);
        EXPECT_EQ(rx.borrow(), 1);
        tx.send(2);
        // A new subscriber counts the current value as seen, so changed waits for the next send.
        auto late = tx.subscribe();
        EXPECT_EQ(late.borrow(), 2);  // read at once after subscribing
        // with_timeout gives an empty optional when changed does not finish in 20 ms.
        auto nothing_new = co_await with_timeout(20ms, late.changed());
        EXPECT_EQ(nothing_new, std::nullopt);

        bool first = co_await rx.changed();  // 2 not yet seen by rx
        EXPECT_TRUE(first);
        EXPECT_EQ(rx.borrow(), 2);

        bool late_changed = false;
        // late.changed() returns true when a new value arrives.
        auto wait_late = [&]() -> Task<void> { late_changed = co_await late.changed(); };
        TaskHandle waiter = co_await spawn_here(wait_late());
        tx.send(3);
        bool ended = co_await ends_within(waiter);
        EXPECT_TRUE(ended && late_changed);
        EXPECT_EQ(late.borrow(), 3);
        // The sender can read the value it last sent.
        EXPECT_EQ(tx.borrow(), 3);

        // A copy keeps the sending side alive; the end comes with the last one.
        auto tx_copy = tx;
        { auto gone = std::move(tx); }
        // The copy can still send, and rx sees the change.
        tx_copy.send(4);
        bool changed = co_await rx.changed();
        EXPECT_TRUE(changed);
        EXPECT_EQ(rx.borrow(), 4);
        std::optional<bool> at_end;
        auto wait_end = [&]() -> Task<void> { at_end = co_await rx.changed(); };
        waiter = co_await spawn_here(wait_end());
        { auto gone = std::move(tx_copy); }
        ended = co_await ends_within(waiter);
        EXPECT_TRUE(ended);
        // Once the last sender is gone, changed returns false instead of waiting.
        EXPECT_EQ(at_end, std::optional<bool>(false));
        EXPECT_EQ(rx.borrow(), 4);  // the last value stays readable
    }());
}

// Each case controls when the value is sent relative to the wait, then drops the sender; the
// receiver gets 7 if it was sent, else an empty optional.
TEST(Oneshot, ValueOrEnd) {
    struct Case {
        const char* name;
        bool send_before_wait;
        bool send_after_wait;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"sent before the wait", true, false, 7},
        {"sent while waiting", false, true, 7},
        {"sender dropped unsent", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        block_on([&]() -> Task<void> {
            auto [tx, rx] = oneshot<int>();
            // Held in an optional so reset can drop the sender at a chosen point.
            std::optional<OneshotSender<int>> sender(std::move(tx));
            if (c.send_before_wait) {
                // Sending before anyone waits still succeeds; the value is kept for the later
                // wait.
                EXPECT_TRUE(sender->send(7));
            }
            std::optional<int> got;
            TaskHandle waiter =
                co_await spawn_here([](OneshotReceiver<int>& r, std::optional<int>& out) -> Task<void> {
                    // wait gives the value, or an empty optional if the sender is dropped without
                    // sending.
                    out = co_await r.wait();
                }(rx, got));
            if (c.send_after_wait) {
                EXPECT_TRUE(sender->send(7));
            }
            // Dropping the sender after a send must not lose the value already sent.
            sender.reset();
            bool ended = co_await ends_within(waiter);
            EXPECT_TRUE(ended);
            EXPECT_EQ(got, c.expected);
        }());
    }
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = oneshot<std::string>();
    { auto gone = std::move(rx); }
    // With the receiver gone, send reports failure by returning false.
    EXPECT_FALSE(tx.send("late"));
}

}  // namespace
}  // namespace remote_desktop_core::runtime::test
