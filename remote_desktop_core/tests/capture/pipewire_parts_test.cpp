// The PipeWire capturer's parts that need no session: turning a buffer into
// a picture, the picture slot, and the two channels of the capture thread.
#include "capture/latest_picture.hpp"
#include "capture/pipewire_channels.hpp"
#include "capture/pipewire_picture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace remote_desktop_core::capture {
namespace {

using namespace std::chrono_literals;

// Bytes counting up from 1 and wrapping after 255, so a copied byte shows its source offset and
// differs from black padding.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{1});
    return v;
}

// Wraps a vector as a ChunkView: the block pointer and block size cover the whole vector, and
// offset, size and stride describe the chunk inside it.
ChunkView chunk_of(const std::vector<std::uint8_t>& bytes, std::uint32_t offset, std::uint32_t size,
                   std::int32_t stride) {
    return ChunkView{bytes.data(), static_cast<std::uint32_t>(bytes.size()), offset, size, stride};
}

TEST(PictureFromChunk, BufferOfTheReportedSizeIsCopiedAsItIs) {
    const auto bytes = counting(64);
    // The chunk covers bytes 8 to 55 of a 64-byte block, 2 rows of stride 24, and the format's 4 x
    // 2 matches the requested size, so the bytes are copied unchanged.
    auto p = picture_from_chunk(chunk_of(bytes, 8, 48, 24), {4, 2, false}, 4, 2, 1234);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->data, std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 56));
    EXPECT_EQ(p->stride, 24u);  // the chunk's, padding included
    EXPECT_EQ(p->width, 4u);
    EXPECT_EQ(p->height, 2u);
    EXPECT_EQ(p->timestamp, 1234u);
    EXPECT_EQ(p->format, PixelFormat::Bgra);
}

TEST(PictureFromChunk, StrideOfZeroOrBelowMeansWidthTimesFour) {
    const auto bytes = counting(32);
    for (std::int32_t stride : {0, -1, -4096}) {
        // A stride of zero or below falls back to width times four; here 4 x 4 gives 16.
        auto p = picture_from_chunk(chunk_of(bytes, 0, 32, stride), {4, 2, false}, 4, 2, 0);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->stride, 16u) << stride;
    }
}

TEST(PictureFromChunk, RgbOrderedFormatsGiveRgba) {
    const auto bytes = counting(32);
    // The format's third field selects the byte order: true gives Rgba, false gives Bgra.
    EXPECT_EQ(picture_from_chunk(chunk_of(bytes, 0, 32, 16), {4, 2, true}, 4, 2, 0)->format, PixelFormat::Rgba);
    EXPECT_EQ(picture_from_chunk(chunk_of(bytes, 0, 32, 16), {4, 2, false}, 4, 2, 0)->format, PixelFormat::Bgra);
}

TEST(PictureFromChunk, UnusableChunksGiveNothing) {
    const auto bytes = counting(32);
    struct Case {
        const char* what;
        ChunkView chunk;
    };
    // Each chunk is rejected rather than read: empty, without memory, reaching past its block
    // (offset 1 plus size 32 exceeds 32), or with a sum that only fits after 32-bit wraparound.
    for (const Case& c : {
             Case{"size 0", chunk_of(bytes, 0, 0, 16)},
             Case{"not mapped", ChunkView{nullptr, 32, 0, 32, 16}},
             Case{"one byte past the block", chunk_of(bytes, 1, 32, 16)},
             // 0xfffffff0 + 0x20 wraps to 0x10 in 32 bits, which would pass.
             Case{"offset + size wraps in 32 bits", ChunkView{bytes.data(), 0xffffffffu, 0xfffffff0u, 0x20, 16}},
         }) {
        EXPECT_FALSE(picture_from_chunk(c.chunk, {4, 2, false}, 4, 2, 0).has_value()) << c.what;
    }
}

// A bigger picture than reported is cropped, a smaller one padded with black;
// the result always has the reported size with stride width x 4.
TEST(PictureFromChunk, OtherSizesAreCroppedOrPaddedToTheReportedSize) {
    // 3 x 3 source with a stride of 16 (4 padding bytes per row).
    const auto src = counting(48);
    // Cropping 3 x 3 to 2 x 2 gives stride 2 x 4 = 8: output row 0 is source bytes 0 to 7 and row
    // 1 starts at source offset 16.
    auto cropped = picture_from_chunk(chunk_of(src, 0, 48, 16), {3, 3, false}, 2, 2, 0);
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->width, 2u);
    EXPECT_EQ(cropped->height, 2u);
    EXPECT_EQ(cropped->stride, 8u);
    std::vector<std::uint8_t> want(src.begin(), src.begin() + 8);
    want.insert(want.end(), src.begin() + 16, src.begin() + 24);
    EXPECT_EQ(cropped->data, want);

    // Padding to 4 x 4 gives stride 16 and 64 bytes; only the source's 12 pixel bytes per row for
    // 3 rows are copied, so its row padding and the whole fourth row come out as 0.
    auto padded = picture_from_chunk(chunk_of(src, 0, 48, 16), {3, 3, false}, 4, 4, 0);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->stride, 16u);
    ASSERT_EQ(padded->data.size(), 64u);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 16; ++x) {
            const std::uint8_t expected = (y < 3 && x < 12) ? src[y * 16 + x] : 0;
            EXPECT_EQ(padded->data[y * 16 + x], expected) << y << "," << x;
        }
    }

    // A chunk holding fewer rows than its format claims: the rest stays black.
    auto short_chunk = picture_from_chunk(chunk_of(src, 0, 20, 16), {3, 3, false}, 2, 2, 0);
    ASSERT_TRUE(short_chunk);
    // With only 20 bytes the chunk holds row 0 and the first 4 bytes of row 1: output row 1's
    // first pixel is source bytes 16 to 19 and its second pixel stays black.
    EXPECT_EQ(std::vector<std::uint8_t>(short_chunk->data.begin() + 8, short_chunk->data.begin() + 12),
              std::vector<std::uint8_t>(src.begin() + 16, src.begin() + 20));
    EXPECT_EQ(std::vector<std::uint8_t>(short_chunk->data.begin() + 12, short_chunk->data.end()),
              std::vector<std::uint8_t>(4, 0));
}

// Odd dimensions lose one to become even, so a size of 1 becomes 0.
TEST(ReportedDimension, OddSizesAreRoundedDownToEven) {
    EXPECT_EQ(reported_dimension(1280), 1280u);
    EXPECT_EQ(reported_dimension(1023), 1022u);
    EXPECT_EQ(reported_dimension(767), 766u);
    EXPECT_EQ(reported_dimension(1), 0u);
}

// A 4 x 2 picture whose stride of 16 has no padding; only the timestamp differs between calls.
CaptureFrame small_picture(std::uint64_t timestamp) {
    CaptureFrame f;
    f.data = counting(32);
    f.width = 4;
    f.height = 2;
    f.stride = 16;
    f.timestamp = timestamp;
    return f;
}

TEST(LatestPicture, EmptySlotFailsWhenTheWaitIsOver) {
    LatestPicture slot;
    const auto began = std::chrono::steady_clock::now();
    // With nothing stored the call waits the whole 60 ms before failing, never less, and reports
    // the exact text below.
    auto r = slot.copy_latest(60ms, 5ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Capture error: кадр ещё не получен");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 60ms);
}

TEST(LatestPicture, PictureArrivingDuringTheWaitIsReturned) {
    LatestPicture slot;
    // The producer stores after 30 ms, well inside the 5 s wait, so the picture must reach the
    // call that is already waiting.
    std::thread producer([&] {
        std::this_thread::sleep_for(30ms);
        slot.store(small_picture(7));
    });
    auto r = slot.copy_latest(5s, 5ms);
    producer.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->timestamp, 7u);
}

TEST(LatestPicture, CopiesAreWholeAndTheSlotKeepsItsPicture) {
    LatestPicture slot;
    slot.store(small_picture(1));
    slot.store(small_picture(2));
    // A zero wait returns at once when a picture is present; the later store replaced the earlier
    // one, and the second copy matches the first, so copying doesn't empty the slot.
    auto a = slot.copy_latest(0ms, 1ms);
    auto b = slot.copy_latest(0ms, 1ms);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->timestamp, 2u);
    EXPECT_EQ(a->timestamp, b->timestamp);
    EXPECT_EQ(a->data, b->data);
    EXPECT_EQ(a->stride, 16u);
    EXPECT_EQ(a->width, 4u);
}

TEST(InitChannel, ReportArrivesAndSendersGoneEndTheWait) {
    {
        auto [tx, rx] = init_channel();
        // InitSender can be copied; a report sent through the copy reaches the same receiver.
        InitSender second = tx;
        second.send(InitReady{640, 480});
        auto msg = rx.wait_for(1s);
        ASSERT_TRUE(msg && std::holds_alternative<InitReady>(*msg));
        EXPECT_EQ(std::get<InitReady>(*msg).width, 640u);
    }
    {
        auto [tx, rx] = init_channel();
        InitSender second = tx;
        // Both senders move into the thread and are reset after 20 ms; the wait must end as soon
        // as no sender is left, long before its 30 s limit, as the 10 s bound checks.
        std::thread ends([tx = std::move(tx), second = std::move(second)]() mutable {
            std::this_thread::sleep_for(20ms);
            tx.reset();
            second.reset();
        });
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(rx.wait_for(30s).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        ends.join();
    }
    {
        auto [tx, rx] = init_channel();
        // With senders alive but nothing sent, the wait ends empty at its 10 ms limit.
        EXPECT_FALSE(rx.wait_for(10ms).has_value());  // nothing within the limit
        { auto gone = std::move(rx); }
        // The receiver is already destroyed, so this send reaches no one and must neither block
        // nor fail.
        tx.send(InitFailed{"nobody listens"});  // dropped silently
    }
}

TEST(StopChannel, MessagesPostedBeforeAnyoneLooksStayCounted) {
    // Creation can fail, so its result is checked before use.
    auto stop = StopChannel::create();
    ASSERT_TRUE(stop.has_value());
    (*stop)->post();
    (*stop)->post();
    // Posts made before anyone reads accumulate; take_all returns the count and resets it, so a
    // second call gives 0.
    EXPECT_EQ((*stop)->take_all(), 2u);
    EXPECT_EQ((*stop)->take_all(), 0u);
}

}  // namespace
}  // namespace remote_desktop_core::capture
