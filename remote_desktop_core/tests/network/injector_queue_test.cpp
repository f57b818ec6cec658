#include "network/injector_queue.hpp"

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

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

// Slow like the real one (a key takes 12 ms); remembers where each event ran.
class SlowInjector final : public input::InputInjector {
public:
    struct Record {
        std::mutex mutex;
        std::vector<int> xs;
        std::vector<std::thread::id> threads;
        bool on_pool = false;
        bool destroyed = false;
    };

    explicit SlowInjector(std::shared_ptr<Record> r) : record_(std::move(r)) {}
    ~SlowInjector() override {
        std::lock_guard lock(record_->mutex);
        record_->destroyed = true;
    }

    Result<void> inject(const InputEvent& event) override {
        std::this_thread::sleep_for(2ms);
        std::lock_guard lock(record_->mutex);
        const int x = std::get<InputEvent::MouseMove>(event.kind).x;
        record_->xs.push_back(x);
        record_->threads.push_back(std::this_thread::get_id());
        record_->on_pool = record_->on_pool || runtime::detail::on_pool_thread();
        if (x % 10 == 7) return error::fail(AppError::Input("refused"));
        return {};
    }
    Result<std::string> clipboard_get() override { return std::string(); }
    Result<void> clipboard_set(std::string_view) override { return {}; }

private:
    std::shared_ptr<Record> record_;
};

TEST(InjectorQueue, AppliesQueuedEventsInOrderOnAThreadOfTheirOwn) {
    auto record = std::make_shared<SlowInjector::Record>();
    auto errors = std::make_shared<std::atomic<int>>(0);
    constexpr int kEvents = 300;  // more than the queue holds: pushes wait
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration pushing{};
    {
        InjectorQueue queue(std::make_unique<SlowInjector>(record), [errors](const AppError&) { ++*errors; });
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
    ASSERT_EQ(record->xs.size(), static_cast<std::size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(record->xs[i], i);
    for (const auto& id : record->threads) EXPECT_EQ(id, record->threads.front());
    EXPECT_FALSE(record->on_pool);
    EXPECT_EQ(errors->load(), kEvents / 10);
    // The pusher waited only for room, not for the whole burst to be applied.
    EXPECT_LT(pushing, std::chrono::milliseconds(2 * kEvents));
}

}  // namespace
}  // namespace remote_desktop_core::test
