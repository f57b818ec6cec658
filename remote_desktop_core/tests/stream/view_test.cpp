/*
 * Tests the view task started by spawn_view_pipeline, which reads encoded frames from a bounded
 * queue, decodes each one with the decoder it owns, and publishes each shown picture into a
 * latest-frame slot with a rising sequence number. A FakeDecoder scripts every decode and keeps
 * shared counters that stay readable after the decoder is handed to the task. Most tests fill the
 * queue, drop the sender so that the task can run out of input, and join the task. They then check
 * the slot, the counters and the log lines from the view module.
 */
#include "stream/view.hpp"
#include "platform/wall_clock.hpp"

#include "log/test_sink.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"
#include "support/fakes/fake_decoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace runtime = remote_desktop_core::runtime;
using remote_desktop_core::AppError;
using remote_desktop_core::Result;
using remote_desktop_core::decode::DecodedFrame;
using remote_desktop_core::log::Level;
using remote_desktop_core::log::TestSink;
using remote_desktop_core::stream::spawn_view_pipeline;
using remote_desktop_core::stream::VideoFrame;
using remote_desktop_core::test::FakeDecoder;
using namespace std::chrono_literals;
using remote_desktop_core::test::eventually;

// Used to filter log records, so that lines from other modules never enter the comparisons.
constexpr const char* kViewModule = "remote_desktop_core::stream::view";

VideoFrame video(std::uint8_t first_byte, std::uint64_t timestamp) {
    // FakeDecoder::picture fills every byte with the first data byte, so first_byte marks which
    // frame a picture came from.
    return VideoFrame{.data = {first_byte, 0, 0, 1}, .timestamp = timestamp, .is_keyframe = false};
}

// Returns level and message pairs in the order they were logged.
std::vector<std::pair<Level, std::string>> view_lines(const TestSink& sink) {
    std::vector<std::pair<Level, std::string>> out;
    for (const auto& r : sink.records()) {
        if (r.module == kViewModule) out.emplace_back(r.level, r.message);
    }
    return out;
}

TEST(ViewPipeline, DecodesEveryFrameInOrderAndKeepsOnlyTheNewest) {
    TestSink sink;
    auto [tx, rx] = runtime::bounded<VideoFrame>(64);
    std::vector<std::uint64_t> order;
    std::mutex m;
    auto decoder = std::make_unique<FakeDecoder>(
        [&](std::span<const std::uint8_t> data, std::uint64_t ts, std::uint64_t) -> Result<std::optional<DecodedFrame>> {
            std::lock_guard lock(m);
            order.push_back(ts);
            return std::optional<DecodedFrame>(FakeDecoder::picture(data, ts, 8, 6));
        });
    auto stats = decoder->stats();
    // Queued before the task starts: all ten arrive before anybody reads.
    for (std::uint8_t n = 1; n <= 10; ++n) ASSERT_EQ(tx.try_send(video(n, 1000 + n)), runtime::TrySend::Ok);
    { auto gone = std::move(tx); }
    // The queue is already closed, so the task decodes the ten queued frames and then ends on its
    // own, which lets join return.
    auto [latest, task] = spawn_view_pipeline(std::move(rx), std::move(decoder));
    runtime::block_on(task.join());

    // Each published picture raises the sequence number by one, so ten pictures give 10.
    EXPECT_EQ(latest.seq(), 10u);
    auto got = latest.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->seq, 10u);
    EXPECT_EQ(got->picture->timestamp, 1010u);
    // The comparison picture is built from the single byte 10, the first byte of the last frame.
    EXPECT_EQ(got->picture->rgba, FakeDecoder::picture(std::vector<std::uint8_t>{10}, 1010, 8, 6).rgba);
    // Nobody read the nine replaced pictures: each went back to the decoder.
    EXPECT_EQ(stats->reused.load(), 9u);
    {
        std::lock_guard lock(m);
        std::vector<std::uint64_t> want;
        for (std::uint64_t n = 1; n <= 10; ++n) want.push_back(1000 + n);
        EXPECT_EQ(order, want);
    }
    // The first-picture line is logged once, with the size of the first picture; the closing line
    // carries the count of 10 pictures.
    EXPECT_EQ(view_lines(sink), (std::vector<std::pair<Level, std::string>>{
                                    {Level::Info, "Первый кадр декодирован: 8x6"},
                                    {Level::Info, "Приём видео завершён, декодировано кадров: 10"},
                                }));
    // The task owned the decoder and released it at its end.
    EXPECT_TRUE(stats->destroyed.load());
}

TEST(ViewPipeline, PicturesHeldUpInTheLinkAreDecodedButNotShown) {
    auto [tx, rx] = runtime::bounded<VideoFrame>(64);
    auto decoder = std::make_unique<FakeDecoder>(
        [](std::span<const std::uint8_t> data, std::uint64_t ts, std::uint64_t) -> Result<std::optional<DecodedFrame>> {
            return std::optional<DecodedFrame>(FakeDecoder::picture(data, ts, 8, 6));
        });
    auto stats = decoder->stats();
    // Timestamps are compared with the current wall clock, so they must be built from it.
    const std::uint64_t now = remote_desktop_core::platform::wall_clock_ms();
    // Two on time, three captured 20 s ago that a stalled link delivers only
    // now, then the present again.
    for (std::uint64_t ts : {now - 40, now - 20, now - 20'000, now - 19'980, now - 19'960, now}) {
        ASSERT_EQ(tx.try_send(video(1, ts)), runtime::TrySend::Ok);
    }
    { auto gone = std::move(tx); }
    auto [latest, task] = spawn_view_pipeline(std::move(rx), std::move(decoder));
    runtime::block_on(task.join());
    EXPECT_EQ(stats->decodes.load(), 6u);
    // Only now-40, now-20 and now are published, as sequences 1, 2 and 3; the three frames 20 s
    // old are still decoded, which is why decodes is 6.
    EXPECT_EQ(latest.seq(), 3u);
    auto got = latest.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->picture->timestamp, now);
}

// Decode results are chosen by call number. Since video(n, n) is sent in order, call n carries
// timestamp n.
TEST(ViewPipeline, FramesWithoutAPictureChangeNothingAndErrorsAreLogged) {
    TestSink sink;
    auto [tx, rx] = runtime::bounded<VideoFrame>(64);
    // call: 0-2 nothing, 3 a 6x4 picture, 4 an error, 5 a picture, 6 nothing.
    auto decoder = std::make_unique<FakeDecoder>(
        [](std::span<const std::uint8_t> data, std::uint64_t ts,
           std::uint64_t call) -> Result<std::optional<DecodedFrame>> {
            // A failed decode is logged as an error, and the task carries on with the next frame.
            if (call == 4) return std::unexpected(AppError::Decoding("broken"));
            if (call == 3) return std::optional<DecodedFrame>(FakeDecoder::picture(data, ts, 6, 4));
            if (call == 5) return std::optional<DecodedFrame>(FakeDecoder::picture(data, ts, 2, 2));
            return std::optional<DecodedFrame>();
        });
    auto stats = decoder->stats();
    auto [latest, task] = spawn_view_pipeline(std::move(rx), std::move(decoder));

    for (std::uint8_t n = 0; n < 3; ++n) ASSERT_EQ(tx.try_send(video(n, n)), runtime::TrySend::Ok);
    ASSERT_TRUE(eventually([&] { return stats->decodes.load() == 3; }));
    // Three empty results publish nothing: the sequence stays 0 and the slot stays empty.
    EXPECT_EQ(latest.seq(), 0u);
    EXPECT_FALSE(latest.get().has_value());
    EXPECT_TRUE(view_lines(sink).empty()) << "nothing logged for frames that give no picture";

    for (std::uint8_t n = 3; n < 7; ++n) ASSERT_EQ(tx.try_send(video(n, n)), runtime::TrySend::Ok);
    ASSERT_TRUE(eventually([&] { return stats->decodes.load() == 7; }));
    // The task goes on while the queue is open.
    EXPECT_FALSE(task.is_finished());
    { auto gone = std::move(tx); }
    runtime::block_on(task.join());

    // Only calls 3 and 5 gave pictures, so the sequence is 2. The newest picture is the one from
    // call 5, with timestamp 5, even though call 6 came after it.
    EXPECT_EQ(latest.seq(), 2u);
    auto got = latest.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->picture->timestamp, 5u);
    // No second first-picture line is logged for the 2x2 picture. The closing count is the 2
    // pictures, not the 7 decode calls.
    EXPECT_EQ(view_lines(sink), (std::vector<std::pair<Level, std::string>>{
                                    {Level::Info, "Первый кадр декодирован: 6x4"},
                                    {Level::Error, "Ошибка декодирования: Decoding error: broken"},
                                    {Level::Info, "Приём видео завершён, декодировано кадров: 2"},
                                }));
}

TEST(ViewPipeline, ClosedQueueWithoutPicturesEndsWithZero) {
    TestSink sink;
    auto [tx, rx] = runtime::bounded<VideoFrame>(64);
    { auto gone = std::move(tx); }
    // With no frames at all, the task ends as soon as the queue is closed.
    auto [latest, task] = spawn_view_pipeline(std::move(rx), std::make_unique<FakeDecoder>());
    runtime::block_on(task.join());
    EXPECT_EQ(latest.seq(), 0u);
    // Even with no pictures, the closing line is logged, with a count of 0.
    EXPECT_EQ(view_lines(sink), (std::vector<std::pair<Level, std::string>>{
                                    {Level::Info, "Приём видео завершён, декодировано кадров: 0"}}));
}

TEST(ViewPipeline, AbortEndsTheTaskAndThePictureStaysReadable) {
    TestSink sink;
    auto [tx, rx] = runtime::bounded<VideoFrame>(64);
    auto decoder = std::make_unique<FakeDecoder>();
    auto stats = decoder->stats();
    auto [latest, task] = spawn_view_pipeline(std::move(rx), std::move(decoder));
    ASSERT_EQ(tx.try_send(video(7, 70)), runtime::TrySend::Ok);
    // The default FakeDecoder gives a 2x2 picture for each frame, so the sequence becomes 1 once
    // frame 70 is done.
    ASSERT_TRUE(eventually([&] { return latest.seq() == 1; }));
    // The sender is still open, so only abort can end the task.
    task.abort();
    runtime::block_on(task.join());
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(stats->destroyed.load());
    // The queue's receiving end went with the task.
    EXPECT_EQ(tx.try_send(video(8, 80)), runtime::TrySend::Closed);
    auto got = latest.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->picture->timestamp, 70u);
    EXPECT_EQ(got->seq, 1u);
    // After an abort, only the first-picture line appears; no closing line is logged.
    EXPECT_EQ(view_lines(sink), (std::vector<std::pair<Level, std::string>>{
                                    {Level::Info, "Первый кадр декодирован: 2x2"}}));
}

TEST(ViewPipeline, EachSpawnHasItsOwnSlot) {
    auto [tx1, rx1] = runtime::bounded<VideoFrame>(64);
    auto [latest1, task1] = spawn_view_pipeline(std::move(rx1), std::make_unique<FakeDecoder>());
    ASSERT_EQ(tx1.try_send(video(1, 1)), runtime::TrySend::Ok);
    { auto gone = std::move(tx1); }
    runtime::block_on(task1.join());
    auto [tx2, rx2] = runtime::bounded<VideoFrame>(64);
    auto [latest2, task2] = spawn_view_pipeline(std::move(rx2), std::make_unique<FakeDecoder>());
    // The first slot keeps its picture after its task has ended, and the second starts at 0
    // without sharing any state with the first.
    EXPECT_EQ(latest1.seq(), 1u);
    EXPECT_EQ(latest2.seq(), 0u);
    // tx2 is still open, so task2 would never end on its own; it is aborted so that join can
    // return.
    task2.abort();
    runtime::block_on(task2.join());
}

}  // namespace
