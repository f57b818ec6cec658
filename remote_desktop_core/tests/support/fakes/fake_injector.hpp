#pragma once

#include "error/app_error.hpp"
#include "input/injector.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace remote_desktop_core::test {

// Records the events it is given in a record that outlives it; fails the
// calls whose numbers (from 0) are in the record's `fail_on`. Each call takes
// the record's `delay` first (a real key takes 12 ms).
class FakeInjector final : public input::InputInjector {
public:
    struct Record {
        std::mutex mutex;
        std::vector<input::InputEvent> events;
        std::vector<int> fail_on;
        int calls = 0;
        std::chrono::milliseconds delay{0};
        // The thread of every call, and whether any ran on the pool.
        std::vector<std::thread::id> threads;
        bool on_pool = false;
        bool destroyed = false;

        std::vector<input::InputEvent> snapshot() {
            std::lock_guard lock(mutex);
            return events;
        }
        std::size_t applied() {
            std::lock_guard lock(mutex);
            return events.size();
        }
        // Whether the injector that writes here has been let go.
        bool gone() {
            std::lock_guard lock(mutex);
            return destroyed;
        }
    };

    FakeInjector() : record_(std::make_shared<Record>()) {}
    explicit FakeInjector(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    ~FakeInjector() override {
        std::lock_guard lock(record_->mutex);
        record_->destroyed = true;
    }
    FakeInjector(const FakeInjector&) = delete;
    FakeInjector& operator=(const FakeInjector&) = delete;

    std::shared_ptr<Record> record() const { return record_; }

    Result<void> inject(const input::InputEvent& event) override {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(record_->mutex);
            delay = record_->delay;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(record_->mutex);
        record_->threads.push_back(std::this_thread::get_id());
        record_->on_pool = record_->on_pool || runtime::detail::on_pool_thread();
        const int call = record_->calls++;
        if (std::find(record_->fail_on.begin(), record_->fail_on.end(), call) != record_->fail_on.end()) {
            return error::fail(AppError::Input("xdo refused"));
        }
        record_->events.push_back(event);
        return {};
    }
    Result<std::string> clipboard_get() override { return std::string(); }
    Result<void> clipboard_set(std::string_view) override { return {}; }

private:
    std::shared_ptr<Record> record_;
};

}  // namespace remote_desktop_core::test
