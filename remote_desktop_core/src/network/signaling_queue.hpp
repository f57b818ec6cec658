#pragma once

// The signaling client's incoming queue. Bounded by count and by bytes: a
// full queue drops its oldest messages, so frames that nobody takes (during a
// session, or from a flooding peer) cost bounded memory.

#include "network/signaling_message.hpp"
#include "runtime/runtime.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace remote_desktop_core::network::signaling {

struct QueueLimits {
    std::size_t messages = 128;
    std::size_t bytes = std::size_t{4} << 20;
};

namespace detail {
struct QueueCore;
}

enum class Push {
    Queued,
    // Queued after dropping older messages: the first drop since the queue last had room.
    DroppedFirst,
    // Queued after dropping older messages, within the same burst.
    Dropped,
    // The receiving end is gone; nothing queued.
    Closed,
};

// Copyable; the queue ends for the receiver once every copy is gone.
class QueueSender {
public:
    QueueSender(const QueueSender& other);
    QueueSender(QueueSender&& other) noexcept;
    QueueSender& operator=(QueueSender other) noexcept;
    ~QueueSender();

    // Never blocks. `bytes` is what the message counts against the limit
    // (the size of its frame). A message with a `key` takes the place of a
    // queued one with the same key, so a sender that repeats itself counts once.
    Push push(SignalingMessage message, std::size_t bytes, std::optional<std::string> key = std::nullopt);

private:
    friend std::pair<QueueSender, class QueueReceiver> incoming_queue(QueueLimits limits);
    explicit QueueSender(std::shared_ptr<detail::QueueCore> core);
    std::shared_ptr<detail::QueueCore> core_;
};

// Takes queued messages of one sender out of a queue without a share in
// the queue's life: empty once the queue is gone.
class QueueTap {
public:
    QueueTap() = default;
    struct Taken {
        SignalingMessage message;
        std::size_t bytes;
    };
    // The queued messages whose "from" is `from`, oldest first, but for its
    // "connect-request": that one is for whoever serves requests.
    std::vector<Taken> take_from(const std::string& from);
    // Queues as a sender would; Closed once the queue is gone.
    Push push(SignalingMessage message, std::size_t bytes, std::optional<std::string> key = std::nullopt);

private:
    friend class QueueReceiver;
    explicit QueueTap(std::weak_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
    std::weak_ptr<detail::QueueCore> core_;
};

// Move-only. Dropping it makes later pushes fail and frees what is queued.
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept;
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver();

    // The oldest message, or none once every sender is gone and the queue is
    // drained. Cancellable; takes nothing when cancelled.
    runtime::Task<std::optional<SignalingMessage>> recv();
    // What is queued now, taken out at once.
    std::vector<QueueTap::Taken> drain();
    QueueTap tap() const { return QueueTap(core_); }

private:
    friend std::pair<QueueSender, QueueReceiver> incoming_queue(QueueLimits limits);
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}
    void close();
    std::shared_ptr<detail::QueueCore> core_;
};

std::pair<QueueSender, QueueReceiver> incoming_queue(QueueLimits limits = {});

}  // namespace remote_desktop_core::network::signaling
