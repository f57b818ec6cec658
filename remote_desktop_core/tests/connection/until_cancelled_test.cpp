/*
 * Checks until_cancelled, which runs a connection step unless a Notifier wakes it first. It takes
 * either the notifier itself, registering at the call, or a registration taken earlier with
 * register_waiter. A wake-up replaces the step's result with the Connection error that
 * expect_cancelled checks. Otherwise the step's own value or error passes through unchanged. A
 * wake-up wins a tie with completion, and a cancelled queue wait leaves the receiver usable.
 */
#include "connection/until_cancelled.hpp"

#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace remote_desktop_core::connection {
namespace {

using namespace std::chrono_literals;
using runtime::Notifier;
using runtime::Task;

// The cancellation error is one fixed Connection-kind value, and to_string puts the kind's label
// before the detail.
template <class T>
void expect_cancelled(const Result<T>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Connection);
    EXPECT_EQ(r.error().detail(), "Подключение отменено");
    EXPECT_EQ(r.error().to_string(), "Connection error: Подключение отменено");
}

// This step finishes only after d, which gives a wake-up time to arrive first.
Task<Result<int>> value_after(runtime::Duration d, int v) {
    co_await runtime::sleep_for(d);
    co_return v;
}

// An immediate failure of another kind, used to show that errors not caused by cancellation are
// passed on as they are.
Task<Result<int>> failing() { co_return error::fail(AppError::Network("boom")); }

TEST(UntilCancelled, PassesTheStepsValueAndErrorUnchanged) {
    Notifier n;
    auto ok = runtime::block_on(until_cancelled(n, value_after(1ms, 7)));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 7);

    auto bad = runtime::block_on(until_cancelled(n, failing()));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "Network error: boom");
}

TEST(UntilCancelled, AWakeUpDuringTheWaitEndsTheStepPromptly) {
    auto n = std::make_shared<Notifier>();
    auto started = std::chrono::steady_clock::now();
    // The notifier is shared through a shared_ptr so that the spawned waker and the waiting step
    // use the same object, and the waker's handle is held in a local for the whole wait.
    auto r = runtime::block_on([](std::shared_ptr<Notifier> n) -> Task<Result<int>> {
        auto waker = runtime::TaskHandle::spawn([](std::shared_ptr<Notifier> n) -> Task<void> {
            // The waker fires after 30 ms while the step would take 10 s, so the 2 s bound shows
            // the wait ended on the wake-up and not on the step.
            co_await runtime::sleep_for(30ms);
            n->notify_waiters();
        }(n));
        co_return co_await until_cancelled(*n, value_after(10s, 1));
    }(n));
    expect_cancelled(r);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(UntilCancelled, AWakeUpBeforeTheCallIsNotSeenByIt) {
    Notifier n;
    // notify_waiters reaches only waiters that are already registered, so this wake-up, sent
    // before until_cancelled registers, is lost and the step completes with 3.
    n.notify_waiters();
    auto r = runtime::block_on(until_cancelled(n, value_after(1ms, 3)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 3);
}

// A registration taken when a connection step began keeps a wake-up that came
// earlier in the step: the wrapped wait then never starts.
TEST(UntilCancelled, AStepRegistrationWokenEarlierEndsTheWaitAtOnce) {
    Notifier n;
    // The registration is taken before the wake-up, so it records the wake-up even though nothing
    // was waiting yet.
    auto since = n.register_waiter();
    n.notify_waiters();
    std::atomic<bool> ran{false};
    auto step = [](std::atomic<bool>& ran) -> Task<Result<int>> {
        ran = true;
        co_return 5;
    };
    // ran stays false because the registration was already woken when until_cancelled was called,
    // so the step's body never starts.
    expect_cancelled(runtime::block_on(until_cancelled(since, step(ran))));
    EXPECT_FALSE(ran.load());
    // Each later wait of the same step ends the same way.
    expect_cancelled(runtime::block_on(until_cancelled(since, value_after(10s, 1))));
    // A registration taken afterwards (the next step) is not affected.
    auto r = runtime::block_on(until_cancelled(n.register_waiter(), value_after(1ms, 9)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 9);
}

// The step finishes in the same instant as the wake-up: the notifier wins.
TEST(UntilCancelled, TheNotifierWinsATieWithTheStepsCompletion) {
    Notifier n;
    auto step = [](Notifier& n) -> Task<Result<int>> {
        // The step wakes the notifier and then completes in the same run, so both outcomes are
        // ready together, and until_cancelled reports cancellation.
        n.notify_waiters();
        co_return 1;
    };
    expect_cancelled(runtime::block_on(until_cancelled(n, step(n))));
}

// A cancelled queue wait takes nothing: the item stays for the next taker.
TEST(UntilCancelled, ACancelledQueueWaitLeavesTheItemQueued) {
    auto n = std::make_shared<Notifier>();
    auto [tx, rx] = runtime::unbounded<int>();
    // The receiver sits behind a shared_ptr so that the cancelled wait and the later recv use the
    // same one.
    auto rxp = std::make_shared<runtime::Receiver<int>>(std::move(rx));
    auto recv = [](std::shared_ptr<runtime::Receiver<int>> rx) -> Task<Result<int>> {
        auto item = co_await rx->recv();
        // An empty item from recv means the queue is closed, and that is mapped to a Network
        // error.
        if (!item) co_return error::fail(AppError::Network("Connection closed"));
        co_return *item;
    };
    auto r = runtime::block_on([](std::shared_ptr<Notifier> n, auto recv,
                                  std::shared_ptr<runtime::Receiver<int>> rx) -> Task<Result<int>> {
        auto waker = runtime::TaskHandle::spawn([](std::shared_ptr<Notifier> n) -> Task<void> {
            co_await runtime::sleep_for(20ms);
            n->notify_waiters();
        }(n));
        co_return co_await until_cancelled(*n, recv(rx));
    }(n, recv, rxp));
    expect_cancelled(r);
    // Sending after the cancellation and then receiving 4 shows that the receiver still hands over
    // the next item after its wait was cancelled.
    EXPECT_EQ(tx.try_send(4), runtime::TrySend::Ok);
    auto again = runtime::block_on(recv(rxp));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 4);
}

}  // namespace
}  // namespace remote_desktop_core::connection
