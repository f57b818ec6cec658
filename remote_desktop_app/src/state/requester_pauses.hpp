#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace remote_desktop_app::state {

// Numbers whose last stand-by set-up ended without a password: each is
// refused for a while, twice as long after each further such set-up, so that
// requesters who never finish cannot keep the host busy for everyone. Kept
// for as long as stand-by is wanted, across its restarts. Thread-safe.
class RequesterPauses {
public:
    using Clock = std::chrono::steady_clock;

    // The time left of the number's pause, if it is paused.
    std::optional<Clock::duration> left(const std::string& number, Clock::time_point now) const;
    // Starts the number's next pause; returns its length.
    Clock::duration failed(const std::string& number, Clock::time_point now);
    void succeeded(const std::string& number);
    void clear();

private:
    // Numbers are cheap for a stranger: the oldest pause goes first.
    static constexpr std::size_t kMaxNumbers = 256;

    struct Entry {
        std::uint32_t repeats = 0;
        Clock::time_point until{};
    };

    void make_room();

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace remote_desktop_app::state
