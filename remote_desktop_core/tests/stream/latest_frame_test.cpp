#include "stream/latest_frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using remote_desktop_core::decode::DecodedFrame;
using remote_desktop_core::stream::LatestFrame;

DecodedFrame picture(std::uint64_t n, std::uint32_t width = 4, std::uint32_t height = 3) {
    DecodedFrame f;
    f.width = width;
    f.height = height;
    f.timestamp = n;
    f.rgba.assign(std::size_t{width} * height * 4, static_cast<std::uint8_t>(n));
    return f;
}

TEST(LatestFrame, StartsEmptyAtZero) {
    const LatestFrame latest;
    EXPECT_EQ(latest.seq(), 0u);
    EXPECT_FALSE(latest.get().has_value());
}

TEST(LatestFrame, KeepsOnlyTheNewestPictureAndCountsEveryStore) {
    LatestFrame latest;
    for (std::uint64_t n = 1; n <= 10; ++n) {
        latest.put(picture(n, 4 + static_cast<std::uint32_t>(n), 3));
        EXPECT_EQ(latest.seq(), n);
    }
    auto got = latest.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->seq, 10u);
    EXPECT_EQ(got->picture->timestamp, 10u);
    EXPECT_EQ(got->picture->width, 14u);
    EXPECT_EQ(got->picture->height, 3u);
    EXPECT_EQ(got->picture->rgba, picture(10, 14, 3).rgba);
    // Reading changes nothing.
    EXPECT_EQ(latest.get()->seq, 10u);
    EXPECT_EQ(latest.seq(), 10u);
}

TEST(LatestFrame, CopiesShareOneSlotAndCounter) {
    LatestFrame writer;
    const LatestFrame reader = writer;
    writer.put(picture(1));
    writer.put(picture(2));
    writer.put(picture(3));
    EXPECT_EQ(reader.seq(), 3u);
    auto got = reader.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->picture->timestamp, 3u);
    EXPECT_EQ(got->seq, 3u);
    // A new slot starts again.
    EXPECT_EQ(LatestFrame().seq(), 0u);
}

TEST(LatestFrame, APictureHandedOutStaysWholeWhileLaterOnesAreStored) {
    LatestFrame latest;
    latest.put(picture(5));
    auto got = latest.get();
    ASSERT_TRUE(got.has_value());
    const auto* pixels = got->picture->rgba.data();
    latest.put(picture(6));
    EXPECT_EQ(got->picture->rgba, picture(5).rgba);
    EXPECT_EQ(latest.get()->picture->rgba, picture(6).rgba);
    // Shared, not copied: a second reader gets the very same pixels.
    EXPECT_EQ(latest.get()->picture->rgba.data(), latest.get()->picture->rgba.data());
    EXPECT_NE(latest.get()->picture->rgba.data(), pixels);
}

// The decode task writes the next picture into what comes back; a picture a
// reader still holds must never come back.
TEST(LatestFrame, AReplacedPictureComesBackOnlyWhenNoReaderHoldsIt) {
    LatestFrame latest;
    EXPECT_FALSE(latest.put(picture(1)).has_value());
    auto spent = latest.put(picture(2));
    ASSERT_TRUE(spent.has_value());
    EXPECT_EQ(spent->timestamp, 1u);
    EXPECT_EQ(spent->rgba, picture(1).rgba);

    auto held = latest.get();
    EXPECT_FALSE(latest.put(picture(3)).has_value());
    EXPECT_EQ(held->picture->rgba, picture(2).rgba);
    // The one stored now is held by nobody but the slot.
    held.reset();
    auto next = latest.put(picture(4));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->timestamp, 3u);
    EXPECT_EQ(latest.get()->picture->timestamp, 4u);
}

TEST(LatestFrame, AStoreWakesTheWaitsRegisteredBeforeIt) {
    LatestFrame writer;
    const LatestFrame reader = writer;
    auto before = reader.register_waiter();
    EXPECT_FALSE(before.woken());
    writer.put(picture(1));
    EXPECT_TRUE(before.woken());
    EXPECT_FALSE(reader.register_waiter().woken());
}

// One writer, several readers: every copy is whole (never half of two
// pictures), the value given with it is never ahead of it, and a reader
// never sees the value go backwards.
TEST(LatestFrame, ConcurrentReadersSeeWholePicturesAndValuesNotAheadOfThem) {
    LatestFrame latest;
    constexpr std::uint64_t kStores = 3000;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, reader = latest] {
            std::uint64_t last = 0;
            while (!done.load()) {
                auto got = reader.get();
                if (!got) continue;
                const auto& [frame, seq] = *got;
                // Picture n is the n-th store: its counter value is n.
                if (seq > frame->timestamp || seq < last) ++faults;
                for (auto b : frame->rgba) {
                    if (b != static_cast<std::uint8_t>(frame->timestamp)) {
                        ++faults;
                        break;
                    }
                }
                last = seq;
            }
        });
    }
    for (std::uint64_t n = 1; n <= kStores; ++n) latest.put(picture(n, 64, 16));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(faults.load(), 0u);
    EXPECT_EQ(latest.seq(), kStores);
}

}  // namespace
