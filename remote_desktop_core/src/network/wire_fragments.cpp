/*
 * Splits a wire message into tagged fragments and joins received fragments back together, with
 * FragmentJoiner keeping one sequence in progress across push calls. push passes any non-fragment
 * message through as a Whole, appends fragment pieces to joined_ until the last flag arrives, then
 * hands the joined buffer out as a Whole. A sequence that grows past kMaxJoinedMessage stops
 * storing bytes, only counts them, and is reported as Dropped once. reset discards a sequence in
 * progress.
 */
#include "network/wire_fragments.hpp"

#include <algorithm>
#include <utility>

namespace remote_desktop_core::network {

std::vector<std::vector<std::uint8_t>> split_into_fragments(std::span<const std::uint8_t> message) {
    // Two bytes of tag and flag plus 65534 of payload make exactly kMaxMessage; 150000 bytes split
    // into 65534, 65534 and 18932. An empty message yields no fragments.
    constexpr std::size_t piece = kMaxMessage - 2;
    std::vector<std::vector<std::uint8_t>> fragments;
    fragments.reserve((message.size() + piece - 1) / piece);
    for (std::size_t offset = 0; offset < message.size(); offset += piece) {
        const std::size_t n = std::min(piece, message.size() - offset);
        const bool last = offset + n == message.size();
        std::vector<std::uint8_t> fragment;
        fragment.reserve(n + 2);
        fragment.push_back(kFragmentTag);
        fragment.push_back(last ? 1 : 0);
        fragment.insert(fragment.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                        message.begin() + static_cast<std::ptrdiff_t>(offset + n));
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

std::variant<FragmentJoiner::Pending, FragmentJoiner::Dropped> FragmentJoiner::reset() {
    if (!in_sequence_) return Pending{};
    const std::size_t size = oversize_ ? oversize_bytes_ : joined_.size();
    const bool report = !oversize_;  // an oversize sequence was reported when it overflowed
    in_sequence_ = false;
    oversize_ = false;
    oversize_bytes_ = 0;
    joined_.clear();
    // Releases the buffer, which may have grown to 32 MiB, rather than keeping its capacity.
    joined_.shrink_to_fit();
    if (!report) return Pending{};
    return Dropped{size};
}

std::vector<std::variant<FragmentJoiner::Whole, FragmentJoiner::Pending, FragmentJoiner::Dropped>>
FragmentJoiner::push(std::span<const std::uint8_t> message) {
    std::vector<std::variant<Whole, Pending, Dropped>> out;
    const bool fragment = !message.empty() && message[0] == kFragmentTag;
    if (!fragment) {
        // A non-fragment arriving mid-sequence ends that sequence, so its drop is emitted before
        // the Whole.
        if (auto dropped = reset(); std::holds_alternative<Dropped>(dropped)) out.emplace_back(std::get<Dropped>(dropped));
        out.emplace_back(Whole(message));
        return out;
    }
    if (message.size() < 2) {
        // A fragment without its flag byte breaks the sequence it belongs to.
        const std::size_t before = in_sequence_ && !oversize_ ? joined_.size() : 0;
        reset();
        out.emplace_back(Dropped{before + message.size()});
        return out;
    }
    const bool last = message[1] != 0;
    const auto piece = message.subspan(2);
    if (!in_sequence_) {
        in_sequence_ = true;
        joined_.clear();
    }
    if (oversize_) {
        oversize_bytes_ += piece.size();
    } else if (joined_.size() + piece.size() > kMaxJoinedMessage) {
        oversize_ = true;
        oversize_bytes_ = joined_.size() + piece.size();
        joined_.clear();
        joined_.shrink_to_fit();
        out.emplace_back(Dropped{oversize_bytes_});
    } else {
        joined_.insert(joined_.end(), piece.begin(), piece.end());
    }
    if (!last) {
        // Pending is emitted only when this call has produced nothing else.
        if (out.empty()) out.emplace_back(Pending{});
        return out;
    }
    in_sequence_ = false;
    // The last fragment of an oversize sequence ends it silently, since its drop was already
    // reported.
    if (oversize_) {
        oversize_ = false;
        oversize_bytes_ = 0;
        if (out.empty()) out.emplace_back(Pending{});
        return out;
    }
    // exchange moves the buffer out and leaves joined_ empty for the next sequence.
    out.emplace_back(Whole(std::exchange(joined_, {})));
    return out;
}

}  // namespace remote_desktop_core::network
