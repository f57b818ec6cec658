/*
 * Tests the split of large messages into kind-5 fragments and the FragmentJoiner that joins them
 * back. Each fragment is the kind byte 5, a last flag byte and a piece of the message. Each one
 * fits kMaxMessage, so a piece holds kMaxMessage - 2 bytes. For each received message, push
 * returns a list of outcomes: Whole for a complete message, Pending while a sequence is open, and
 * Dropped with the byte count of a discarded sequence. A message of any other kind passes through
 * as Whole. If it arrives mid-sequence it first drops the open sequence, and a sequence over
 * kMaxJoinedMessage is dropped once.
 */
#include "network/wire_fragments.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using remote_desktop_core::network::FragmentJoiner;
using remote_desktop_core::network::kMaxMessage;
using remote_desktop_core::network::kMaxJoinedMessage;
using remote_desktop_core::network::split_into_fragments;
using Bytes = std::vector<std::uint8_t>;
using Outcome = std::variant<FragmentJoiner::Whole, FragmentJoiner::Pending, FragmentJoiner::Dropped>;

Bytes pattern(std::size_t n) {
    Bytes b(n);
    // The i / 251 term breaks the 256-byte period of i * 7 mod 256, so a piece joined at the wrong
    // offset gives different bytes.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// Builds a fragment by hand, so a test can choose any piece and last flag, including ones the
// splitter would never make.
Bytes fragment(bool last, const Bytes& piece) {
    Bytes f(piece.size() + 2);
    f[0] = 5;
    f[1] = last ? 1 : 0;
    std::copy(piece.begin(), piece.end(), f.begin() + 2);
    return f;
}

// "W<size>", "P" or "D<size>" per outcome, for compact expectations.
std::string describe(const std::vector<Outcome>& outcomes) {
    std::string out;
    for (const auto& o : outcomes) {
        if (!out.empty()) out += ' ';
        // Whole is printed with the size of its bytes() view, so W0 is a complete empty message.
        if (const auto* w = std::get_if<FragmentJoiner::Whole>(&o)) out += "W" + std::to_string(w->bytes().size());
        if (std::holds_alternative<FragmentJoiner::Pending>(o)) out += "P";
        // Dropped carries how many bytes of the sequence were thrown away.
        if (const auto* d = std::get_if<FragmentJoiner::Dropped>(&o)) out += "D" + std::to_string(d->size);
    }
    return out;
}

// The cases sit on piece-size boundaries: exactly two full pieces need 2 fragments, and one byte
// more needs a third. kMaxMessage + 1 bytes also needs 2, since a piece is 2 bytes smaller than a
// message.
TEST(WireFragments, SplitsAtExactBoundariesAndJoinsBackWhole) {
    // Payload room per fragment after the kind byte and the last flag.
    constexpr std::size_t piece = kMaxMessage - 2;
    const struct {
        std::size_t size;
        std::size_t fragments;
    } cases[] = {
        {kMaxMessage + 1, 2}, {2 * piece, 2}, {2 * piece + 1, 3}, {1u << 20, 17}, {kMaxJoinedMessage, 513},
    };
    for (const auto& c : cases) {
        const Bytes message = pattern(c.size);
        const auto fragments = split_into_fragments(message);
        ASSERT_EQ(fragments.size(), c.fragments) << c.size;
        FragmentJoiner joiner;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            const bool last = i + 1 == fragments.size();
            // Every fragment must itself fit one message, and every fragment but the last must be
            // full.
            ASSERT_LE(fragments[i].size(), kMaxMessage);
            ASSERT_EQ(fragments[i][0], 5);
            ASSERT_EQ(fragments[i][1], last ? 1 : 0);
            if (!last) {
                ASSERT_EQ(fragments[i].size(), kMaxMessage);
            }
            // Each pushed fragment yields exactly one outcome: Pending until the last, then Whole.
            auto outcomes = joiner.push(fragments[i]);
            ASSERT_EQ(outcomes.size(), 1u);
            if (!last) {
                ASSERT_TRUE(std::holds_alternative<FragmentJoiner::Pending>(outcomes[0]));
                continue;
            }
            const auto& whole = std::get<FragmentJoiner::Whole>(outcomes[0]);
            ASSERT_TRUE(std::ranges::equal(whole.bytes(), message)) << c.size;
        }
    }
}

// The case tables show each rule. A non-fragment mid-sequence gives two outcomes, such as "D100
// W2". A fragment too short to have a flag byte, {5}, is dropped along with the open sequence, so
// 100 + 1 gives D101. A flag byte of 7 counts as last. Two empty pieces join to W0.
TEST(WireFragments, OtherMessagesPassThroughAndBreakASequence) {
    const Bytes a = pattern(100);
    const Bytes b = pattern(30);
    const struct {
        std::vector<Bytes> messages;
        std::vector<std::string> outcomes;
    } cases[] = {
        {{{1, 0}}, {"W2"}},
        {{{}}, {"W0"}},
        {{fragment(true, a)}, {"W100"}},
        {{fragment(false, a), fragment(true, b)}, {"P", "W130"}},
        {{fragment(false, a), {3, 'x'}}, {"P", "D100 W2"}},
        {{fragment(false, a), fragment(false, b), {}}, {"P", "P", "D130 W0"}},
        {{fragment(false, a), {5}}, {"P", "D101"}},
        {{{5}}, {"D1"}},
        {{fragment(false, a), {5}, fragment(true, b)}, {"P", "D101", "W30"}},
        {{fragment(false, {}), fragment(true, {})}, {"P", "W0"}},
        {{Bytes{5, 7, 'a'}}, {"W1"}},
    };
    for (const auto& c : cases) {
        FragmentJoiner joiner;
        // Each message must have its own expected outcome text.
        ASSERT_EQ(c.messages.size(), c.outcomes.size());
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            EXPECT_EQ(describe(joiner.push(c.messages[i])), c.outcomes[i]) << "case message " << i;
        }
    }
}

// Non-last pieces are pushed until the total passes kMaxJoinedMessage. Only the push that crosses
// it reports Dropped. The rest of that sequence, up to and including its last fragment, is then
// skipped as Pending, and the joiner works again for the next sequence.
TEST(WireFragments, AJoinedMessageOverTheLimitIsDroppedOnceAndTheNextOneWorks) {
    FragmentJoiner joiner;
    const Bytes piece = pattern(kMaxMessage - 2);
    std::size_t total = 0;
    std::vector<std::string> seen;
    while (total <= kMaxJoinedMessage) {
        seen.push_back(describe(joiner.push(fragment(false, piece))));
        total += piece.size();
    }
    // Dropped reports the full size collected, including the piece that crossed the limit.
    EXPECT_EQ(seen.back(), "D" + std::to_string(total));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "P"), static_cast<long>(seen.size() - 1));
    EXPECT_EQ(describe(joiner.push(fragment(false, piece))), "P");
    // Even the last fragment of the dropped sequence yields only Pending, not a Whole.
    EXPECT_EQ(describe(joiner.push(fragment(true, piece))), "P");
    EXPECT_EQ(describe(joiner.push(fragment(false, {9}))), "P");
    // The new sequence {9} then {8} joins to 2 bytes.
    EXPECT_EQ(describe(joiner.push(fragment(true, {8}))), "W2");
    EXPECT_EQ(describe(joiner.push(Bytes{2, '{', '}'})), "W3");
}

// A copy of a joined message outlives the outcome it was copied from.
TEST(WireFragments, ACopiedWholeMessageKeepsItsOwnBytes) {
    // Three full messages' worth of bytes forces several fragments, so the result is built by the
    // joiner, not passed through.
    const Bytes message = pattern(3 * kMaxMessage);
    const auto fragments = split_into_fragments(message);
    FragmentJoiner joiner;
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i) joiner.push(fragments[i]);
    std::vector<Outcome> copies;
    {
        auto outcomes = joiner.push(fragments.back());
        ASSERT_EQ(describe(outcomes), "W" + std::to_string(message.size()));
        // The outcome list is copied, then moved away and destroyed at the end of the scope, so
        // only the copy is left.
        copies = outcomes;
        auto moved = std::move(outcomes);
    }
    // A further copy of the Whole, taken before the vector is cleared, must still hold the joined
    // bytes.
    const auto copied = std::get<FragmentJoiner::Whole>(copies.at(0));
    copies.clear();
    EXPECT_TRUE(std::ranges::equal(copied.bytes(), message));

    // A message passed on as it came still points at the received bytes.
    const Bytes plain{3, 'p', 'w'};
    const auto passed = std::get<FragmentJoiner::Whole>(joiner.push(plain).at(0));
    // A pass-through Whole views the caller's buffer, so plain must outlive any use of passed.
    EXPECT_EQ(passed.bytes().data(), plain.data());
    // A pass-through leaves the joiner ready for the next fragment sequence.
    EXPECT_EQ(describe(joiner.push(fragment(true, pattern(4)))), "W4");
}

TEST(WireFragments, ResetDropsASequenceInProgress) {
    FragmentJoiner joiner;
    // With nothing collected, reset reports Pending instead of a Dropped of size 0.
    EXPECT_TRUE(std::holds_alternative<FragmentJoiner::Pending>(joiner.reset()));
    joiner.push(fragment(false, pattern(10)));
    const auto dropped = joiner.reset();
    ASSERT_TRUE(std::holds_alternative<FragmentJoiner::Dropped>(dropped));
    // The Dropped size is the payload collected, 10, without the two header bytes.
    EXPECT_EQ(std::get<FragmentJoiner::Dropped>(dropped).size, 10u);
    EXPECT_EQ(describe(joiner.push(fragment(true, pattern(4)))), "W4");
}

}  // namespace
