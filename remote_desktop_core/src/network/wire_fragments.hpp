#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

// webrtcbin carries at most 65,536 bytes per data-channel message, so a larger
// wire message travels as fragments: byte 0 = 5, byte 1 = 1 on the last
// fragment and 0 before it, then the next piece of the message.
namespace remote_desktop_core::network {

inline constexpr std::uint8_t kFragmentTag = 5;
// The largest message webrtcbin sends or receives whole.
inline constexpr std::size_t kMaxMessage = 65536;
inline constexpr std::size_t kMaxJoinedMessage = 32u << 20;

// The fragments of a message longer than kMaxMessage, each at most kMaxMessage bytes.
std::vector<std::vector<std::uint8_t>> split_into_fragments(std::span<const std::uint8_t> message);

// Joins fragments in arrival order (the channel is ordered and reliable).
class FragmentJoiner {
public:
    // A message to decode: either the received one as it came, or a joined one.
    // The view is computed on each call, so a copy never points into the
    // buffer of the one it was copied from.
    class Whole {
    public:
        explicit Whole(std::span<const std::uint8_t> received) : received_(received) {}
        explicit Whole(std::vector<std::uint8_t> joined) : joined_(std::move(joined)), owned_(true) {}
        std::span<const std::uint8_t> bytes() const {
            return owned_ ? std::span<const std::uint8_t>(joined_) : received_;
        }

    private:
        std::span<const std::uint8_t> received_;
        std::vector<std::uint8_t> joined_;
        bool owned_ = false;
    };
    // A fragment taken in; the message is not complete yet.
    struct Pending {};
    // Something to drop as malformed, `size` bytes long.
    struct Dropped {
        std::size_t size;
    };

    // Takes one received message. A message of another kind in the middle of a
    // sequence first drops the sequence: then both outcomes are returned, the
    // drop first. A Whole that passes the received message on points into it.
    std::vector<std::variant<Whole, Pending, Dropped>> push(std::span<const std::uint8_t> message);

    // Drops a sequence in progress (messages were lost); its size, if any.
    std::variant<Pending, Dropped> reset();

private:
    std::vector<std::uint8_t> joined_;
    bool in_sequence_ = false;
    bool oversize_ = false;
    std::size_t oversize_bytes_ = 0;
};

}  // namespace remote_desktop_core::network
