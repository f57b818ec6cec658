/*
 * Tests the multi-producer, single-consumer channels from bounded and unbounded. A sender can be
 * copied, and the receiver reads until every sender is gone and the queue is empty. try_send
 * returns Ok, Full or Closed without waiting, while send waits for space and returns false once
 * the receiver is gone. Waiting senders are served in the order they started waiting. A cancelled
 * send or recv moves no item.
 */
#include "helpers.hpp"

#include "runtime/mpsc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace remote_desktop_core::runtime::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// recv gives an empty optional only after every sender is gone, so the loop collects all items and
// ends.
Task<std::vector<int>> drain(Receiver<int>& rx) {
    std::vector<int> items;
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) {
            co_return items;
        }
        items.push_back(*item);
    }
}

TEST(Mpsc, BoundedTrySendDropsWhenFull) {
    auto [tx, rx] = bounded<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::Ok);
    EXPECT_EQ(tx.try_send(2), TrySend::Ok);
    // Capacity 2 is full, so item 3 is refused rather than queued; it never appears in the drain.
    EXPECT_EQ(tx.try_send(3), TrySend::Full);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
    // Receiving one item frees one slot.
    EXPECT_EQ(tx.try_send(4), TrySend::Ok);
    { auto gone = std::move(tx); }
    // Dropping the only sender lets drain end after the two items left.
    EXPECT_EQ(block_on(drain(rx)), (std::vector<int>{2, 4}));
}

TEST(Mpsc, BoundedSendWaitsForSpaceInOrder) {
    block_on([]() -> Task<void> {
        auto [tx, rx] = bounded<int>(1);
        // send returns true once the item is queued.
        bool first = co_await tx.send(1);  // space: returns at once
        EXPECT_TRUE(first);
        std::vector<std::shared_ptr<bool>> results;
        std::vector<TaskHandle> senders;
        for (int item = 2; item <= 4; ++item) {
            results.push_back(std::make_shared<bool>(false));
            // Each sender gets its own copy of tx, and spawn_here's pause lets it start waiting
            // before the next one, which fixes the order 2, 3, 4.
            senders.push_back(co_await spawn_here([](Sender<int> s, int v, std::shared_ptr<bool> ok) -> Task<void> {
                *ok = co_await s.send(v);
            }(tx, item, results.back())));
        }
        for (auto& s : senders) {
            EXPECT_FALSE(s.is_finished());  // blocked while full
        }
        // Waiting senders do not free space, so a non-waiting try_send is still refused.
        EXPECT_EQ(tx.try_send(9), TrySend::Full);
        { auto gone = std::move(tx); }
        // Moving tx away leaves the spawned copies, so drain ends only after all three waiting
        // sends have gone through.
        auto items = co_await drain(rx);
        EXPECT_EQ(items, (std::vector<int>{1, 2, 3, 4}));
        for (std::size_t i = 0; i < senders.size(); ++i) {
            bool ended = co_await ends_within(senders[i]);
            // Each waiting send must have finished and reported success.
            EXPECT_TRUE(ended && *results[i]);
        }
    }());
}

TEST(Mpsc, DrainsThenEndsWhenEverySenderIsGone) {
    struct Case {
        const char* name;
        bool bounded;
    };
    for (const Case c : {Case{"bounded", true}, Case{"unbounded", false}}) {
        SCOPED_TRACE(c.name);
        block_on([&]() -> Task<void> {
            auto [tx, rx] = c.bounded ? bounded<int>(8) : unbounded<int>();
            // A second sender keeps the channel open after the first is dropped.
            std::optional<Sender<int>> copy(tx);
            EXPECT_EQ(tx.try_send(1), TrySend::Ok);
            EXPECT_EQ(copy->try_send(2), TrySend::Ok);
            { auto gone = std::move(tx); }
            EXPECT_EQ(copy->try_send(3), TrySend::Ok);
            // Dropping the last sender is what lets drain end after item 3.
            copy.reset();
            auto items = co_await drain(rx);
            EXPECT_EQ(items, (std::vector<int>{1, 2, 3}));

            // A receiver already waiting sees the end when the last sender goes.
            auto [tx2, rx2] = c.bounded ? bounded<int>(8) : unbounded<int>();
            auto wait_end = [&]() -> Task<void> {
                auto item = co_await rx2.recv();
                EXPECT_EQ(item, std::nullopt);
            };
            // The receiver is already waiting when the sender goes, so the end must wake it, not
            // just be seen by later calls.
            TaskHandle waiter = co_await spawn_here(wait_end());
            { auto gone = std::move(tx2); }
            bool ended = co_await ends_within(waiter);
            EXPECT_TRUE(ended);
        }());
    }
}

TEST(Mpsc, SendsFailAtOnceOnceTheReceiverIsGone) {
    block_on([]() -> Task<void> {
        auto [tx, rx] = bounded<int>(1);
        EXPECT_EQ(tx.try_send(1), TrySend::Ok);
        auto parked_result = std::make_shared<std::optional<bool>>();
        TaskHandle parked = co_await spawn_here([](Sender<int> s, std::shared_ptr<std::optional<bool>> out) -> Task<void> {
            *out = co_await s.send(2);
        }(tx, parked_result));
        // Closing wakes the waiting send with false and discards item 1, which is still queued.
        rx.close();  // drops the queued item too
        bool ended = co_await ends_within(parked);
        EXPECT_TRUE(ended);
        EXPECT_EQ(*parked_result, std::optional<bool>(false));
        // After close, try_send reports Closed rather than Full.
        EXPECT_EQ(tx.try_send(3), TrySend::Closed);
        // send also returns false at once instead of waiting.
        bool sent = co_await tx.send(4);
        EXPECT_FALSE(sent);
        EXPECT_EQ(rx.try_recv(), std::nullopt);

        auto [utx, urx] = unbounded<int>();
        { auto gone = std::move(urx); }
        // Dropping an unbounded receiver closes the channel the same way.
        EXPECT_EQ(utx.try_send(1), TrySend::Closed);
    }());
}

TEST(Mpsc, CancelledSendAndRecvTakeNothing) {
    block_on([]() -> Task<void> {
        auto [tx, rx] = bounded<int>(1);
        EXPECT_EQ(tx.try_send(1), TrySend::Ok);
        // The channel is full, so the timer wins; index 1 is the sleep.
        auto send = co_await (tx.send(2) || sleep_for(20ms));
        EXPECT_EQ(send.index(), 1u);
        EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
        EXPECT_EQ(rx.try_recv(), std::nullopt);  // the cancelled send left nothing

        // Nothing is queued, so recv loses to the timer.
        auto recv = co_await (rx.recv() || sleep_for(20ms));
        EXPECT_EQ(recv.index(), 1u);
        // The cancelled recv took nothing, so the next item still arrives.
        EXPECT_EQ(tx.try_send(3), TrySend::Ok);
        EXPECT_EQ(rx.try_recv(), std::optional<int>(3));
    }());
}

TEST(Mpsc, TrySendFromAForeignThread) {
    constexpr int kItems = 10000;
    auto [tx, rx] = unbounded<int>();
    // The only sender is moved into the thread and destroyed when it ends, which lets drain
    // finish.
    std::thread producer([sender = std::move(tx)]() mutable {
        for (int i = 0; i < kItems; ++i) {
            EXPECT_EQ(sender.try_send(i), TrySend::Ok);
        }
    });  // the sender ends with the thread
    // drain runs while the producer may still be sending, so try_send from another thread must
    // reach this receiver.
    auto items = block_on(drain(rx));
    producer.join();
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) {
        // Items from a single producer keep their order.
        ASSERT_EQ(items[static_cast<std::size_t>(i)], i);
    }
}

}  // namespace
}  // namespace remote_desktop_core::runtime::test
