/*
 * A test input injector that appends each injected event to a Record it shares with the test, so
 * the test can still read the events, and see that the injector was destroyed, after the manager
 * drops the injector. Clipboard reads return empty text and writes store nothing.
 */
#pragma once

#include "input/injector.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace remote_desktop_core::test {

// Records every injected event; the record outlives the injector.
class RecordingInjector final : public input::InputInjector {
public:
    // Every field is read or written only while holding mutex, by the injector and by the test
    // alike.
    struct Record {
        std::mutex mutex;
        std::vector<input::InputEvent> events;
        bool destroyed = false;

        std::vector<input::InputEvent> snapshot() {
            std::lock_guard lock(mutex);
            return events;
        }
    };

    RecordingInjector() : record_(std::make_shared<Record>()) {}
    // Sets destroyed under the lock, so a test holding the record learns that the manager released
    // its injector.
    ~RecordingInjector() override {
        std::lock_guard lock(record_->mutex);
        record_->destroyed = true;
    }

    std::shared_ptr<Record> record() const { return record_; }

    Result<void> inject(const input::InputEvent& event) override {
        std::lock_guard lock(record_->mutex);
        record_->events.push_back(event);
        return {};
    }
    Result<std::string> clipboard_get() override { return std::string(); }
    Result<void> clipboard_set(std::string_view) override { return {}; }

private:
    std::shared_ptr<Record> record_;
};

}  // namespace remote_desktop_core::test
