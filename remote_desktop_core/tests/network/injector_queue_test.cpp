#include "network/injector_queue.hpp"

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/fakes/fake_injector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace remote_desktop_core::test {
namespace {

using input::InputEvent;
using network::InjectorQueue;
using namespace std::chrono_literals;

TEST(InjectorQueue, AppliesQueuedEventsInOrderOnAThreadOfTheirOwn) {
    constexpr int kEvents = 300;  // more than the queue holds: pushes wait
    auto record = std::make_shared<FakeInjector::Record>();
    record->delay = 2ms;
    for (int call = 7; call < kEvents; call += 10) record->fail_on.push_back(call);
    auto errors = std::make_shared<std::atomic<int>>(0);
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration pushing{};
    {
        InjectorQueue queue(std::make_unique<FakeInjector>(record), [errors](const AppError&) { ++*errors; });
        runtime::block_on([](InjectorQueue& q) -> runtime::Task<void> {
            for (int i = 0; i < kEvents; ++i) {
                InputEvent event{InputEvent::MouseMove{i, 0}};
                const bool queued = co_await q.push(std::move(event));
                EXPECT_TRUE(queued);
            }
        }(queue));
        pushing = std::chrono::steady_clock::now() - started;
    }
    // The queue's handle is gone: what was queued is still applied, then the
    // injector is released.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(record->mutex);
        if (record->destroyed) break;
    }
    std::lock_guard lock(record->mutex);
    ASSERT_TRUE(record->destroyed);
    ASSERT_EQ(record->calls, kEvents);
    std::vector<int> applied, expected;
    for (const auto& event : record->events) applied.push_back(std::get<InputEvent::MouseMove>(event.kind).x);
    for (int i = 0; i < kEvents; ++i) {
        if (i % 10 != 7) expected.push_back(i);
    }
    EXPECT_EQ(applied, expected);
    ASSERT_EQ(record->threads.size(), static_cast<std::size_t>(kEvents));
    for (const auto& id : record->threads) EXPECT_EQ(id, record->threads.front());
    EXPECT_FALSE(record->on_pool);
    EXPECT_EQ(errors->load(), kEvents / 10);
    // The pusher waited only for room, not for the whole burst to be applied.
    EXPECT_LT(pushing, std::chrono::milliseconds(2 * kEvents));
}

}  // namespace
}  // namespace remote_desktop_core::test
