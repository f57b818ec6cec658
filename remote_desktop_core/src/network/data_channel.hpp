#pragma once

#include "network/wire_fragments.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace remote_desktop_core::network {

// One received data-channel message; `owner` keeps `bytes` alive.
struct ChannelMessage {
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> bytes;
    // Messages were dropped just before this one (the incoming queue was full).
    bool after_gap = false;
};

// A shared handle of one webrtcbin data channel. Its message signals are
// connected when the handle is made, so nothing that arrives is lost before a
// receiver takes the incoming queue.
class DataChannel {
public:
    struct State;
    // Incoming bytes held while nobody takes them; beyond, messages are dropped.
    static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
    // What one queued message costs beside its bytes (the queue's node, the
    // stack's buffer header), so that empty messages count too.
    static constexpr std::size_t kQueuedMessageOverhead = 256;

    explicit DataChannel(std::shared_ptr<State> state);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const;
    bool is_open() const;

    // Sends one wire message: as it is up to 65,536 bytes, otherwise as
    // fragments (see wire_fragments.hpp) that no other send interleaves. Fails
    // with the stack's reason, also when the channel is not open; an empty
    // message is refused (webrtcbin would shut the channel).
    std::expected<void, std::string> send(std::vector<std::uint8_t> message);

    // Bytes handed to the channel that it has not passed on yet.
    std::uint64_t buffered_amount() const;
    // Waits while more than `limit` bytes are buffered and the channel is open.
    runtime::Task<void> wait_buffered_at_most(std::uint64_t limit);

    // Returns once the channel is open or has closed; cancellable. The
    // partner may send before this side counts the channel open.
    runtime::Task<void> wait_open();

    // The channel has closed (either side closed it, or the link was lost).
    bool is_closed() const;
    // Returns once the channel has closed; cancellable.
    runtime::Task<void> wait_closed();

    // The queue of incoming messages in order, from the handle's creation on.
    // The first call takes it; later calls get none. It ends when the channel
    // closes.
    std::optional<runtime::Receiver<ChannelMessage>> take_incoming();
    // Replaces kMaxQueuedBytes as the limit of the incoming queue (counted with
    // kQueuedMessageOverhead per message) for the messages that arrive from now on.
    void limit_incoming(std::size_t bytes);

    // The link under the channel is gone: the channel counts as closed from
    // now on (sends fail, the incoming queue ends, wait_closed returns), and
    // a later close_blocking does the rest. Not on GStreamer's threads.
    void mark_lost();

    // Closes the channel and waits (blocking) up to `limit` for the close to
    // complete; then disconnects every handler and ends the incoming queue.
    // Never on a GStreamer streaming thread.
    void close_blocking(std::chrono::milliseconds limit);

private:
    std::shared_ptr<State> state_;
};

}  // namespace remote_desktop_core::network
