/*
 * Two small cross-thread channels for the capture thread. The init channel is a mutex-guarded
 * queue that carries the start-up report to a waiting receiver. Senders and the receiver share one
 * InitState, and each live sender adds to its count, so the receiver's wait ends as soon as a
 * report is queued or the last sender is reset or destroyed. The stop channel is an eventfd that
 * counts posted stop messages.
 */
#include "capture/pipewire_channels.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace remote_desktop_core::capture {

// Counts this sender so that wait_for keeps waiting while it lives.
InitSender::InitSender(std::shared_ptr<detail::InitState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

InitSender::InitSender(const InitSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
}

InitSender& InitSender::operator=(const InitSender& other) {
    // Copy, then move: the copy counts the new sender before the move-assignment releases the old
    // one.
    if (this != &other) {
        InitSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

InitSender& InitSender::operator=(InitSender&& other) noexcept {
    if (this != &other) {
        // Releases this sender's count first. The moved-from shared_ptr is left null, so its later
        // reset does nothing and the count stays balanced.
        reset();
        state_ = std::move(other.state_);
    }
    return *this;
}

InitSender::~InitSender() { reset(); }

void InitSender::send(InitMsg msg) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(msg));
    state_->changed.notify_all();
}

void InitSender::reset() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
        // Wakes a receiver blocked in wait_for, so it sees senders reach zero at once instead of
        // waiting out its limit.
        state_->changed.notify_all();
    }
    state_.reset();
}

InitReceiver::~InitReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // After this, send finds receiver_alive false and drops its message.
    state_->receiver_alive = false;
    state_->queue.clear();
}

std::optional<InitMsg> InitReceiver::wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders == 0; });
    // A report queued just before the last sender left is still returned, because only an empty
    // queue gives nothing. Example: the thread sends InitFailed and then resets, so the queue
    // holds one item and it is returned.
    if (state_->queue.empty()) return std::nullopt;
    InitMsg msg = std::move(state_->queue.front());
    state_->queue.pop_front();
    return msg;
}

std::pair<InitSender, InitReceiver> init_channel() {
    auto state = std::make_shared<detail::InitState>();
    // The sender's constructor counts it, so senders starts at 1 before the receiver takes the
    // state.
    InitSender tx(state);
    return {std::move(tx), InitReceiver(std::move(state))};
}

Result<std::shared_ptr<StopChannel>> StopChannel::create() {
    // The counter starts at zero. EFD_NONBLOCK makes take_all return 0 instead of blocking when
    // nothing was posted.
    platform::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) {
        return error::fail(AppError::Capture(
            fmt::format("не удалось создать канал остановки: {}", std::system_category().message(errno))));
    }
    return std::shared_ptr<StopChannel>(new StopChannel(std::move(fd)));
}

void StopChannel::post() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

std::uint64_t StopChannel::take_all() const {
    std::uint64_t count = 0;
    // An eventfd read returns the whole counter and resets it, so three posts give 3 once.
    if (::read(fd_.get(), &count, sizeof count) != sizeof count) return 0;
    return count;
}

}  // namespace remote_desktop_core::capture
