#pragma once

#include "log/log.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace remote_desktop_core::log {

struct Record {
    Level level;
    std::string module;
    std::string message;

    bool operator==(const Record&) const = default;
};

// Records every event that passes the filter while it lives, so tests can
// assert exact texts and their order.
class TestSink {
public:
    TestSink();
    ~TestSink();
    TestSink(const TestSink&) = delete;
    TestSink& operator=(const TestSink&) = delete;

    std::vector<Record> records() const;
    std::vector<std::string> messages() const;
    // Messages of one level, in order.
    std::vector<std::string> messages(Level level) const;
    bool contains(Level level, std::string_view message) const;
    std::size_t count(std::string_view message) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace remote_desktop_core::log
