#pragma once

#include "platform/unique_fd.hpp"
#include "error/app_error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace remote_desktop_core::capture {

// The capture thread's start-up report.
struct InitReady {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct InitFailed {
    std::string text;
};
using InitMsg = std::variant<InitReady, InitFailed>;

namespace detail {
struct InitState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<InitMsg> queue;
    int senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

// Sending end of the start-up report queue; copies are further senders.
class InitSender {
public:
    InitSender() = default;
    explicit InitSender(std::shared_ptr<detail::InitState> state);
    InitSender(const InitSender& other);
    InitSender& operator=(const InitSender& other);
    InitSender(InitSender&& other) noexcept = default;
    InitSender& operator=(InitSender&& other) noexcept;
    ~InitSender();

    explicit operator bool() const { return state_ != nullptr; }
    // Dropped silently when the receiver is gone.
    void send(InitMsg msg) const;
    void reset();

private:
    std::shared_ptr<detail::InitState> state_;
};

class InitReceiver {
public:
    explicit InitReceiver(std::shared_ptr<detail::InitState> state) : state_(std::move(state)) {}
    InitReceiver(InitReceiver&&) noexcept = default;
    InitReceiver(const InitReceiver&) = delete;
    InitReceiver& operator=(const InitReceiver&) = delete;
    ~InitReceiver();

    // The next report; nothing when the limit passes or every sender is gone.
    std::optional<InitMsg> wait_for(std::chrono::steady_clock::duration limit);

private:
    std::shared_ptr<detail::InitState> state_;
};

std::pair<InitSender, InitReceiver> init_channel();

// The stop channel: an eventfd counting posted stop messages. It can be
// watched by any loop (the portal's main context, then the PipeWire loop),
// and messages posted before anyone watches stay counted.
class StopChannel {
public:
    static Result<std::shared_ptr<StopChannel>> create();

    // Never reports a failure.
    void post() const;
    // Takes every queued message; how many there were.
    std::uint64_t take_all() const;
    int fd() const { return fd_.get(); }

private:
    explicit StopChannel(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

}  // namespace remote_desktop_core::capture
