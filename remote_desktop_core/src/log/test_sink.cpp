/*
 * Collects logged events for tests: construction registers a spdlog sink with the log's outputs
 * and destruction removes it, so only events emitted while the object lives are kept. Every query
 * takes a copy of the records under the sink's mutex and works on that copy, so callers never see
 * a list that changes underneath them.
 */
#include "log/test_sink.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>

namespace remote_desktop_core::log {

// spdlog's base_sink holds its mutex_ while it calls sink_it_, so snapshot and reset lock that
// same mutex to stay in step with writes.
class TestSink::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> snapshot() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Any spdlog level outside the four listed cases, such as err or critical, is recorded as
        // Error.
        Level level = Level::Error;
        switch (msg.level) {
            case spdlog::level::trace: level = Level::Trace; break;
            case spdlog::level::debug: level = Level::Debug; break;
            case spdlog::level::info: level = Level::Info; break;
            case spdlog::level::warn: level = Level::Warn; break;
            default: break;
        }
        // The logger name becomes the record's module and the payload its message, both copied
        // into owned strings.
        records_.push_back({level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

TestSink::TestSink() : sink_(std::make_shared<Sink>()) { add_sink(sink_); }

TestSink::~TestSink() { remove_sink(sink_); }

std::vector<Record> TestSink::records() const { return sink_->snapshot(); }

std::vector<std::string> TestSink::messages() const {
    std::vector<std::string> out;
    // Moving is fine here because records() returned a fresh copy; the sink's own records stay
    // intact.
    for (auto& r : records()) out.push_back(std::move(r.message));
    return out;
}

std::vector<std::string> TestSink::messages(Level level) const {
    std::vector<std::string> out;
    for (auto& r : records()) {
        if (r.level == level) out.push_back(std::move(r.message));
    }
    return out;
}

bool TestSink::contains(Level level, std::string_view message) const {
    // One snapshot serves the whole search, so an event logged meanwhile cannot change the answer
    // halfway.
    const auto all = records();
    return std::any_of(all.begin(), all.end(),
                       [&](const Record& r) { return r.level == level && r.message == message; });
}

std::size_t TestSink::count(std::string_view message) const {
    const auto all = records();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Record& r) { return r.message == message; }));
}

void TestSink::clear() { sink_->reset(); }

}  // namespace remote_desktop_core::log
