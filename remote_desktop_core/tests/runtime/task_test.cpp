/*
 * Tests the task runtime: TaskHandle spawn, abort, join and detach, and logging of exceptions that
 * escape a task. Also tested are run_blocking and WorkerThread::run, which run a function
 * elsewhere and resume the caller on its own strand. The rest covers block_on, with_timeout and
 * the ScopedTimeouts override of timeouts(). Tests move between threads through atomics, futures
 * and block_on, so each check reads state only after the task it depends on has ended or been
 * joined.
 */
#include "helpers.hpp"

#include "log/test_sink.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/worker_thread.hpp"
#include "support/eventually.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace remote_desktop_core::runtime::test {
namespace {

// Abort cannot interrupt running code: the task ends at its next co_await, here the sleep.
TEST(TaskHandle, AbortStopsAtTheNextSuspensionPoint) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<int> before_suspension{0};
    std::atomic<int> after_suspension{0};
    auto body = [&]() -> Task<void> {
        started = true;
        // A busy loop with no co_await, so the abort lands while the body is still running.
        while (!release) {
            std::this_thread::yield();  // busy: no suspension point
        }
        ++before_suspension;
        co_await sleep_for(10s);
        ++after_suspension;
    };
    // Spawned without an executor, so it runs elsewhere while this thread spins on started.
    TaskHandle task = TaskHandle::spawn(body());
    while (!started) {
        std::this_thread::yield();
    }
    task.abort();
    // The task is still in its busy loop, so it has not finished yet.
    EXPECT_FALSE(task.is_finished());
    // Releasing the loop lets the body reach sleep_for, where the pending abort ends it.
    release = true;
    bool ended = block_on(ends_within(task));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(task.is_finished());
    // The code before the suspension ran once, and the code after it never ran.
    EXPECT_EQ(before_suspension, 1);
    EXPECT_EQ(after_suspension, 0);
}

TEST(TaskHandle, DroppingTheHandleDetaches) {
    auto [tx, rx] = oneshot<int>();
    {
        // The handle is destroyed at the end of this scope, but the task keeps running.
        TaskHandle task = TaskHandle::spawn([](OneshotSender<int> done) -> Task<void> {
            co_await sleep_for(20ms);
            done.send(1);
        }(std::move(tx)));
    }
    // The value arrives after the handle is gone, so dropping a handle detaches the task instead
    // of aborting it.
    auto value = block_on(rx.wait());
    EXPECT_EQ(value, std::optional<int>(1));
}

TEST(TaskHandle, EscapingExceptionIsLoggedButCancellationIsNot) {
    // Collects log records made while it exists, for the comparison below.
    log::TestSink sink;
    TaskHandle failing = TaskHandle::spawn([]() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    }());
    TaskHandle aborted = TaskHandle::spawn([]() -> Task<void> { co_await sleep_for(10s); }());
    // Both waits of an awaitable operator end with the cancel, thrown as one group.
    TaskHandle aborted_either = TaskHandle::spawn([]() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await (sleep_for(10s) || sleep_for(20s));
    }());
    // Gives both tasks to be aborted time to reach their sleeps.
    std::this_thread::sleep_for(20ms);
    aborted.abort();
    aborted_either.abort();
    // Joining all three lets every exception or cancel be handled before the records are read.
    block_on([&]() -> Task<void> {
        co_await failing.join();
        co_await aborted.join();
        co_await aborted_either.join();
    }());
    // Exactly one error record: the runtime_error. Neither plain cancellation nor the grouped
    // cancel from the awaitable operator is logged.
    std::vector<log::Record> expected{
        {log::Level::Error, "remote_desktop_core::runtime", "Task ended with an exception: boom"}};
    EXPECT_EQ(sink.records(), expected);
}

TEST(TaskHandle, SpawnNeverRunsTheBodyInline) {
    block_on([]() -> Task<void> {
        bool ran = false;
        auto body = [&]() -> Task<void> {
            ran = true;
            co_return;
        };
        // Same strand underneath: the body may only start once we suspend.
        TaskHandle task = TaskHandle::spawn(co_await asio::this_coro::executor, body());
        // The body must not have run during spawn, even on the same executor.
        EXPECT_FALSE(ran);
        // Suspending in join is the first chance the body has to run.
        co_await task.join();
        EXPECT_TRUE(ran);
    }());
}

TEST(TaskHandle, EmptyHandleIsFinished) {
    // A default-constructed handle has no task: it counts as finished, abort does nothing, and
    // join returns at once.
    TaskHandle empty;
    EXPECT_TRUE(empty.is_finished());
    empty.abort();
    block_on(empty.join());
}

// run_blocking and WorkerThread::run hand off the same way: f runs on the
// target (owning what it captured exactly once), the caller resumes on its
// own strand, with the value or the exception.
template <class Run, class OnTarget>
void expect_hand_off(Run run, OnTarget on_target) {
    // The caller's strand; where the caller resumes after each run is checked against it.
    auto strand = make_strand();
    auto body = [&]() -> Task<void> {
        bool ran_on_target = false;
        auto owned = std::make_unique<int>(42);
        // Capturing a unique_ptr makes f move-only, so run must take ownership of it.
        auto f = [&, owned = std::move(owned)] {
            // Checked inside f: it must be on the target and off the caller's strand.
            ran_on_target = on_target() && !strand.running_in_this_thread();
            return *owned;
        };
        int value = co_await run(std::move(f));
        EXPECT_EQ(value, 42);
        EXPECT_TRUE(ran_on_target);
        EXPECT_TRUE(strand.running_in_this_thread());
        // A function returning void must also hand back cleanly.
        co_await run([] {});
        EXPECT_TRUE(strand.running_in_this_thread());
        bool thrown = false;
        try {
            // The exception thrown on the target comes back at the co_await, on the caller's
            // strand.
            co_await run([]() -> int { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
        EXPECT_TRUE(strand.running_in_this_thread());
    };
    // future.get() waits for the body and rethrows anything that escaped it.
    auto future = asio::co_spawn(strand, body(), asio::use_future);
    future.get();
}

TEST(Runtime, RunBlockingResumesOnTheCallersExecutor) {
    expect_hand_off([](auto f) { return run_blocking(std::move(f)); }, [] { return !detail::on_pool_thread(); });
}

TEST(WorkerThread, RunResumesOnTheCallersExecutor) {
    // A dedicated named thread; f must run on it, where the thread id equals worker.id().
    WorkerThread worker("test-worker");
    expect_hand_off([&](auto f) { return worker.run(std::move(f)); },
                    [&] { return std::this_thread::get_id() == worker.id(); });
}

TEST(Runtime, RunBlockingKeepsAnIoContextRunning) {
    asio::io_context io;
    std::thread::id resumed_on;
    auto body = [&]() -> Task<void> {
        co_await run_blocking([] { std::this_thread::sleep_for(20ms); });
        resumed_on = std::this_thread::get_id();
    };
    // A plain io_context with no strand; run_blocking must bring the result back to it.
    asio::co_spawn(io, body(), asio::detached);
    // io.run returns only when no work is left, so it must not return while the blocking call is
    // still pending.
    io.run();  // returns only once the task is done
    // The task resumed on the thread running io.run, not on the blocking thread.
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// Channel closes wait up to 500 ms each on the partner; however many are
// queued, a password check on the blocking pool goes ahead of them.
TEST(Runtime, WaitsOnTheWaitingPoolDoNotHoldUpTheBlockingPool) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    constexpr int kWaits = 4;
    for (int i = 0; i < kWaits; ++i) {
        // Each of the four posts blocks a thread of the waiting executor until released.
        asio::post(waiting_executor(), [&, released] {
            ++started;
            // Bounded, so a fault here fails the test instead of hanging it.
            released.wait_for(std::chrono::seconds(10));
            ++finished;
        });
    }
    // At least two waits are blocking before run_blocking is tried.
    ASSERT_TRUE(remote_desktop_core::test::eventually([&] { return started.load() >= 2; }));
    // run_blocking still returns while those waits block, so it runs on threads of its own.
    EXPECT_EQ(block_on(run_blocking([] { return 7; })), 7);
    // None of the waits has finished, so the blocking call could not have gone through behind
    // them.
    EXPECT_EQ(finished.load(), 0);
    release.set_value();
    // Releasing the promise lets all four waits end.
    EXPECT_TRUE(remote_desktop_core::test::eventually([&] { return finished.load() == kWaits; }));
}

TEST(Runtime, BlockOnRethrows) {
    // An exception escaping the task is rethrown by block_on with its own type.
    EXPECT_THROW(block_on([]() -> Task<int> {
                     co_await sleep_for(1ms);
                     throw std::logic_error("no");
                 }()),
                 std::logic_error);
    // A task's return value comes back from block_on.
    EXPECT_EQ(block_on([]() -> Task<int> { co_return 5; }()), 5);
}

TEST(Time, WithTimeoutBothOutcomes) {
    block_on([]() -> Task<void> {
        auto quick = co_await with_timeout(1s, []() -> Task<int> {
            co_await sleep_for(1ms);
            co_return 7;
        }());
        // A task that finishes in time gives its value in the optional.
        EXPECT_EQ(quick, std::optional<int>(7));

        bool op_cancelled = false;
        // The 10 ms limit is hit first, so the task gets a cancellation error, notes it and
        // rethrows it.
        auto slow = co_await with_timeout(10ms, [&]() -> Task<int> {
            try {
                co_await sleep_for(10s);
            } catch (const boost::system::system_error&) {
                op_cancelled = true;
                throw;
            }
            co_return 1;
        }());
        // On timeout the result is an empty optional.
        EXPECT_EQ(slow, std::nullopt);
        EXPECT_TRUE(op_cancelled);  // cancelled and awaited before the return

        // For a task with no value, with_timeout returns true if it finished in time and false
        // otherwise.
        bool in_time = co_await with_timeout(1s, sleep_for(1ms));
        bool late = co_await with_timeout(10ms, sleep_for(10s));
        EXPECT_TRUE(in_time);
        EXPECT_FALSE(late);
    }());
}

TEST(Time, ScopedTimeoutsApplyAndRestore) {
    // With no override, the ICE gathering timeout is 5 s.
    EXPECT_EQ(timeouts().ice_gathering, Duration(5s));
    {
        Timeouts shorter;
        shorter.ice_gathering = 50ms;
        // Overrides timeouts() while outer is alive.
        ScopedTimeouts outer(shorter);
        EXPECT_EQ(timeouts().ice_gathering, Duration(50ms));
        {
            // Changing shorter after outer took it does not alter outer's value, as the 50 ms
            // check after the inner scope shows.
            shorter.ice_gathering = 10ms;
            ScopedTimeouts inner(shorter);
            EXPECT_EQ(timeouts().ice_gathering, Duration(10ms));
        }
        // When inner ends, the value in effect before it is back.
        EXPECT_EQ(timeouts().ice_gathering, Duration(50ms));
    }
    // When outer ends, the default comes back.
    EXPECT_EQ(timeouts().ice_gathering, Duration(5s));
}

}  // namespace
}  // namespace remote_desktop_core::runtime::test
