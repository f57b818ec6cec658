#include "stream/pipeline.hpp"

#include "log/test_sink.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/eventually.hpp"
#include "support/fakes/fake_capturer.hpp"
#include "support/fakes/fake_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <thread>
#include <time.h>
#include <vector>

namespace {

namespace runtime = remote_desktop_core::runtime;
using remote_desktop_core::AppError;
using remote_desktop_core::Result;
using remote_desktop_core::capture::CaptureFrame;
using remote_desktop_core::encode::EncodedFrame;
using remote_desktop_core::log::Level;
using remote_desktop_core::log::TestSink;
using remote_desktop_core::stream::frame_interval;
using remote_desktop_core::stream::is_slow_encode;
using remote_desktop_core::stream::PipelineOutput;
using remote_desktop_core::stream::reduced_bitrate;
using remote_desktop_core::stream::slow_encode_threshold_ms;
using remote_desktop_core::stream::StreamPipeline;
using remote_desktop_core::test::FakeCapturer;
using remote_desktop_core::test::FakeEncoder;
using namespace std::chrono_literals;
using remote_desktop_core::test::eventually;

constexpr const char* kPipelineModule = "remote_desktop_core::stream::pipeline";
// Longer than the 13.33 ms threshold at 60 fps, whatever the machine.
constexpr auto kSlow = 15ms;

// Keeps the thread busy for this much of its own CPU time: only that counts
// as encoding time, not time the thread spends waiting or pre-empted.
void burn(std::chrono::nanoseconds cpu) {
    auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto end = now() + cpu;
    volatile unsigned sink = 0;
    while (now() < end) {
        for (int i = 0; i < 1000; ++i) sink = sink + static_cast<unsigned>(i);
    }
}

// Every wait here is bounded: a pipeline that stops sending fails the test
// instead of hanging it.
constexpr auto kWaitLimit = 5s;

// The next item, or nullopt once the queue has ended (or, with a failure,
// when nothing came in time).
std::optional<PipelineOutput> take(runtime::Receiver<PipelineOutput>& rx) {
    auto got = runtime::block_on(runtime::with_timeout(kWaitLimit, rx.recv()));
    if (got) return std::move(*got);
    ADD_FAILURE() << "no frame within " << kWaitLimit.count() << " s";
    return std::nullopt;
}

void join(runtime::TaskHandle& task) {
    if (runtime::block_on(runtime::with_timeout(kWaitLimit, task.join()))) return;
    ADD_FAILURE() << "pipeline still running after " << kWaitLimit.count() << " s";
    // It must not outlive what its fakes refer to.
    task.abort();
    const bool stopped = runtime::block_on(runtime::with_timeout(kWaitLimit, task.join()));
    EXPECT_TRUE(stopped) << "an aborted pipeline did not stop";
}

// The small frames of the fakes stand in for a screen of the capturer's size.
CaptureFrame tiny(std::uint64_t timestamp) { return FakeCapturer::solid(2, 2, 0, 0, 0, timestamp); }

EncodedFrame encoded(std::uint64_t timestamp, std::vector<std::uint8_t> data = {1}) {
    EncodedFrame f;
    f.timestamp = timestamp;
    f.data = std::move(data);
    return f;
}

struct Running {
    runtime::TaskHandle task;
    std::optional<runtime::Receiver<PipelineOutput>> rx;
    std::shared_ptr<FakeCapturer::Stats> capturer;
    std::shared_ptr<FakeEncoder::Stats> encoder;
    std::optional<StreamPipeline> pipeline;

    void launch() {
        task = StreamPipeline::start(std::move(*pipeline));
        pipeline.reset();
    }
    void drop_receiver() { rx.reset(); }
    void finish() { join(task); }
};

// The pipeline over fakes, not yet running.
Running prepare(std::uint32_t fps, FakeEncoder::Step encode = {}, FakeCapturer::Step capture = {},
                std::uint32_t width = 1920, std::uint32_t height = 1080, std::function<bool()> backlogged = {},
                std::function<std::uint32_t()> link_bitrate = {}) {
    if (!capture) capture = [](std::uint64_t call) -> Result<CaptureFrame> { return tiny(call + 1); };
    auto capturer = std::make_unique<FakeCapturer>(width, height, std::move(capture));
    auto encoder = std::make_unique<FakeEncoder>(std::move(encode));
    Running r;
    r.capturer = capturer->stats();
    r.encoder = encoder->stats();
    auto [pipeline, rx] = StreamPipeline::create(std::move(capturer), std::move(encoder), fps, std::move(backlogged),
                                                 std::move(link_bitrate));
    r.rx.emplace(std::move(rx));
    r.pipeline.emplace(std::move(pipeline));
    return r;
}

Running start(std::uint32_t fps, FakeEncoder::Step encode = {}, FakeCapturer::Step capture = {},
              std::uint32_t width = 1920, std::uint32_t height = 1080) {
    Running r = prepare(fps, std::move(encode), std::move(capture), width, height);
    r.launch();
    return r;
}

std::vector<std::string> pipeline_messages(const TestSink& sink, Level level) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        if (r.module == kPipelineModule && r.level == level) out.push_back(r.message);
    }
    return out;
}

TEST(StreamPipelineFigures, IntervalAndSlowThresholdPerFrameRate) {
    struct Case {
        std::uint32_t fps;
        std::chrono::milliseconds interval;
        double threshold;
    };
    const Case cases[] = {
        {30, 33ms, 80.0 / 3.0}, {60, 16ms, 40.0 / 3.0}, {10, 100ms, 80.0}, {1, 1000ms, 800.0},
        {0, 1000ms, 800.0},  // taken as 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        EXPECT_EQ(frame_interval(c.fps), c.interval);
        EXPECT_NEAR(slow_encode_threshold_ms(c.fps), c.threshold, 1e-9);
        const double t = slow_encode_threshold_ms(c.fps);
        EXPECT_FALSE(is_slow_encode(t, c.fps)) << "exactly the threshold is not slow";
        EXPECT_TRUE(is_slow_encode(std::nextafter(t, 1e9), c.fps));
    }
}

TEST(StreamPipelineFigures, EachSlowEncodeCutsTheFigureByATenth) {
    std::vector<std::uint32_t> series;
    std::uint32_t b = 2'000'000;
    for (int i = 0; i < 7; ++i) series.push_back(b = reduced_bitrate(b));
    EXPECT_EQ(series, (std::vector<std::uint32_t>{1'800'000, 1'620'000, 1'458'000, 1'312'200, 1'180'980, 1'062'882,
                                                  956'593}));
    EXPECT_EQ(reduced_bitrate(0), 0u);
    EXPECT_EQ(reduced_bitrate(1), 0u);
    EXPECT_EQ(reduced_bitrate(std::numeric_limits<std::uint32_t>::max()), 3'865'470'565u);
}

TEST(StreamPipeline, StreamsFramesInOrderAndStopsWhenTheReceiverIsGone) {
    TestSink sink;
    Running r = start(60);
    for (std::uint64_t n = 1; n <= 3; ++n) {
        auto out = take(*r.rx);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->frame.timestamp, n);
        EXPECT_EQ(out->frame.is_keyframe, n == 1);
    }
    r.drop_receiver();
    r.finish();

    const auto info = pipeline_messages(sink, Level::Info);
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info.front(), "Stream pipeline started: 1920x1080 @ 60fps, bitrate=2000000bps");
    EXPECT_EQ(sink.count("Receiver dropped, stopping pipeline"), 1u);
    // Every encode succeeded; once the receiver is gone nothing more is
    // captured, whether or not a send failed.
    EXPECT_EQ(info.back(), "Stream pipeline stopped after " + std::to_string(r.encoder->encodes.load()) + " frames");
    EXPECT_GE(r.encoder->encodes.load(), 3u);
    EXPECT_EQ(r.capturer->captures.load(), r.encoder->encodes.load());
    // Everything is released at the end.
    EXPECT_EQ(r.encoder->flushes.load(), 0u);
    EXPECT_TRUE(r.capturer->destroyed.load());
    EXPECT_TRUE(r.encoder->destroyed.load());
}

TEST(StreamPipeline, StartMessageCarriesSizeRateAndFigure) {
    struct Case {
        std::uint32_t fps, width, height;
        const char* text;
    };
    for (const Case c : {Case{30, 1920, 1080, "Stream pipeline started: 1920x1080 @ 30fps, bitrate=2000000bps"},
                         Case{0, 640, 480, "Stream pipeline started: 640x480 @ 1fps, bitrate=2000000bps"}}) {
        TestSink sink;
        Running r = start(c.fps, {}, {}, c.width, c.height);
        ASSERT_TRUE(take(*r.rx).has_value());
        // Captures begin at once: the first frame needs no interval to pass.
        r.task.abort();
        r.finish();
        const auto info = pipeline_messages(sink, Level::Info);
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info.front(), c.text);
    }
}

// Each lowered figure reaches the encoder, down to a floor of 200,000.
TEST(StreamPipeline, SlowEncodesLowerTheEncodersBitRateStepByStep) {
    TestSink sink;
    Running r = start(60, [](const CaptureFrame& f, std::uint64_t call) -> Result<std::vector<EncodedFrame>> {
        burn(kSlow);
        return std::vector<EncodedFrame>{FakeEncoder::frame_for(f, call == 0)};
    });
    for (int i = 0; i < 26; ++i) ASSERT_TRUE(take(*r.rx).has_value());
    r.drop_receiver();
    r.finish();

    // "Encoding too slow: 15.3ms, reducing bitrate to 1800000"
    const std::string head = "Encoding too slow: ", middle = "ms, reducing bitrate to ";
    std::vector<std::string> figures;
    for (const auto& m : pipeline_messages(sink, Level::Warn)) {
        ASSERT_TRUE(m.starts_with(head)) << m;
        const auto at = m.find(middle);
        ASSERT_NE(at, std::string::npos) << m;
        const std::string duration = m.substr(head.size(), at - head.size());
        const auto point = duration.find('.');
        ASSERT_TRUE(point != std::string::npos && point + 2 == duration.size()) << "one digit after the point: " << m;
        EXPECT_GE(std::stod(duration), 15.0) << m;
        figures.push_back(m.substr(at + middle.size()));
    }
    ASSERT_EQ(figures.size(), 22u);
    EXPECT_EQ(std::vector<std::string>(figures.begin(), figures.begin() + 7),
              (std::vector<std::string>{"1800000", "1620000", "1458000", "1312200", "1180980", "1062882", "956593"}));
    EXPECT_EQ(figures[20], "218835");
    EXPECT_EQ(figures[21], "200000");
    std::vector<std::string> given;
    for (std::uint32_t b : r.encoder->bitrates()) given.push_back(std::to_string(b));
    EXPECT_EQ(given, figures);
}

// Time the encoding thread spends waiting (pre-empted, here asleep) is not
// encoding time.
TEST(StreamPipeline, EncodeTimeOffTheCpuIsNotSlow) {
    TestSink sink;
    Running r = start(60, [](const CaptureFrame& f, std::uint64_t call) -> Result<std::vector<EncodedFrame>> {
        std::this_thread::sleep_for(kSlow);
        return std::vector<EncodedFrame>{FakeEncoder::frame_for(f, call == 0)};
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(take(*r.rx).has_value());
    r.drop_receiver();
    r.finish();
    EXPECT_TRUE(pipeline_messages(sink, Level::Warn).empty());
    EXPECT_TRUE(r.encoder->bitrates().empty());
}

// One failure asks for a key frame and streaming goes on; failures that
// repeat end the stream with an ERROR instead of freezing the viewer.
TEST(StreamPipeline, RepeatedEncodeFailuresEndTheStream) {
    TestSink sink;
    Running r = start(60, [](const CaptureFrame& f, std::uint64_t call) -> Result<std::vector<EncodedFrame>> {
        if (call == 1 || call >= 3) return std::unexpected(AppError::Encoding("codec gone"));
        return std::vector<EncodedFrame>{FakeEncoder::frame_for(f, call == 0)};
    });
    std::vector<std::uint64_t> got;
    while (auto out = take(*r.rx)) got.push_back(out->frame.timestamp);
    r.finish();
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(r.encoder->encodes.load(), 6u);
    EXPECT_EQ(r.encoder->keyframe_requests.load(), 4u);
    EXPECT_EQ(pipeline_messages(sink, Level::Error),
              (std::vector<std::string>{"Encode error: Encoding error: codec gone", "Encode error: Encoding error: codec gone",
                                        "Encode error: Encoding error: codec gone", "Encode error: Encoding error: codec gone",
                                        "Encoder failed 3 times in a row, stopping stream"}));
    EXPECT_EQ(pipeline_messages(sink, Level::Info).back(), "Stream pipeline stopped after 2 frames");
    EXPECT_TRUE(r.capturer->destroyed.load());
}

// A run of failures is one warning; the stream goes on once captures work.
TEST(StreamPipeline, CaptureFailuresAreLoggedOnceAndSkipEncoding) {
    TestSink sink;
    Running r = start(60, {}, [](std::uint64_t call) -> Result<CaptureFrame> {
        if (call < 2) return std::unexpected(AppError::Capture("no picture"));
        return tiny(call + 1);
    });
    auto out = take(*r.rx);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->frame.timestamp, 3u);
    r.drop_receiver();
    r.finish();

    EXPECT_EQ(pipeline_messages(sink, Level::Warn),
              (std::vector<std::string>{"Capture error: Capture error: no picture"}));
    EXPECT_TRUE(pipeline_messages(sink, Level::Error).empty());
    // Failed captures are neither encoded nor counted.
    EXPECT_EQ(r.encoder->encodes.load(), r.capturer->captures.load() - 2);
    EXPECT_EQ(pipeline_messages(sink, Level::Info).back(),
              "Stream pipeline stopped after " + std::to_string(r.encoder->encodes.load()) + " frames");
}

// A capturer that keeps failing ends the stream (the session then ends)
// with one ERROR, instead of a line per frame interval without end.
TEST(StreamPipeline, ACapturerThatKeepsFailingEndsTheStreamWithOneError) {
    TestSink sink;
    Running r = start(60, {}, [](std::uint64_t call) -> Result<CaptureFrame> {
        if (call == 0) return tiny(1);
        return std::unexpected(AppError::Capture("display gone"));
    });
    std::vector<std::uint64_t> got;
    while (auto out = take(*r.rx)) got.push_back(out->frame.timestamp);
    r.finish();
    EXPECT_EQ(got, std::vector<std::uint64_t>{1});
    EXPECT_EQ(r.capturer->captures.load(), 1u + StreamPipeline::kMaxFailedCaptures);
    EXPECT_EQ(pipeline_messages(sink, Level::Warn),
              (std::vector<std::string>{"Capture error: Capture error: display gone"}));
    EXPECT_EQ(pipeline_messages(sink, Level::Error),
              (std::vector<std::string>{"Capture failed 30 times in a row, stopping stream: Capture error: display gone"}));
    EXPECT_EQ(pipeline_messages(sink, Level::Info).back(), "Stream pipeline stopped after 1 frames");
}

// A capturer that has had no picture yet (a portal's on a still screen) is
// waited for, however many looks fail, and its first picture goes out; one
// that never gets any ends the stream once the bounded wait is over.
TEST(StreamPipeline, ACapturerWithoutAPictureYetIsWaitedForWithinItsBound) {
    runtime::Timeouts t = runtime::timeouts();
    t.first_picture_wait = 1s;
    runtime::ScopedTimeouts bounded(t);
    const std::string waiting = "Кадра ещё нет: экран не менялся с начала показа, ждём до 1 с";
    for (const bool arrives : {true, false}) {
        SCOPED_TRACE(arrives ? "a picture comes" : "none comes");
        TestSink sink;
        std::shared_ptr<FakeCapturer::Stats> stats;
        // Far more failed looks than a failing capturer is allowed, then a picture.
        const std::uint64_t looks = StreamPipeline::kMaxFailedCaptures + 10;
        Running r = prepare(60, {}, [&stats, arrives, looks](std::uint64_t call) -> Result<CaptureFrame> {
            if (!arrives || call < looks) return std::unexpected(AppError::Capture("кадр ещё не получен"));
            stats->has_picture = true;
            return tiny(call);
        });
        stats = r.capturer;
        stats->has_picture = false;
        r.launch();
        if (arrives) {
            auto out = take(*r.rx);
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(out->frame.timestamp, looks);
            r.drop_receiver();
        } else {
            while (take(*r.rx)) {
            }
            EXPECT_EQ(pipeline_messages(sink, Level::Error),
                      (std::vector<std::string>{"Ни одного кадра за 1 с, останавливаем поток"}));
        }
        r.finish();
        EXPECT_TRUE(pipeline_messages(sink, Level::Warn).empty());
        EXPECT_EQ(sink.count(waiting), 1u);
    }
}

// The codec's set-up encodes do not count; a second of fast encodes after a
// slow one takes the figure back up to where it started.
TEST(StreamPipeline, WarmUpEncodesDoNotCountAndTheBitRateClimbsBack) {
    TestSink sink;
    Running r = start(60, [](const CaptureFrame& f, std::uint64_t call) -> Result<std::vector<EncodedFrame>> {
        if (call <= 2) burn(kSlow);
        return std::vector<EncodedFrame>{FakeEncoder::frame_for(f, call == 0)};
    });
    ASSERT_TRUE(eventually([&] {
        while (r.rx->try_recv()) {
        }
        return r.encoder->bitrates().size() >= 2;
    }));
    r.drop_receiver();
    r.finish();
    EXPECT_EQ(r.encoder->bitrates(), (std::vector<std::uint32_t>{1'800'000, 2'000'000}));
    const auto infos = pipeline_messages(sink, Level::Info);
    EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                            [](const std::string& m) { return m.starts_with("Warm-up encode took "); }),
              2);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Encoding fast again: raising bitrate to 2000000"), 1);
    EXPECT_EQ(pipeline_messages(sink, Level::Warn).size(), 1u);
}

TEST(StreamPipeline, FailedEncodeIsLoggedNotCountedAndRepeatsTheSlowWarning) {
    TestSink sink;
    // Calls 0 and 1 warm the codec up.
    Running r = start(60, [](const CaptureFrame& f, std::uint64_t call) -> Result<std::vector<EncodedFrame>> {
        if (call == 2) {
            burn(kSlow);
            return std::vector<EncodedFrame>{FakeEncoder::frame_for(f, false)};
        }
        if (call == 3) return std::unexpected(AppError::Encoding("codec refused"));
        return std::vector<EncodedFrame>{FakeEncoder::frame_for(f, call == 0)};
    });
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 4; ++i) {
        auto out = take(*r.rx);
        ASSERT_TRUE(out);
        got.push_back(out->frame.timestamp);
    }
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3, 5}));  // the failed one sent nothing
    r.drop_receiver();
    r.finish();

    EXPECT_EQ(pipeline_messages(sink, Level::Error),
              std::vector<std::string>{"Encode error: Encoding error: codec refused"});
    const auto warnings = pipeline_messages(sink, Level::Warn);
    ASSERT_GE(warnings.size(), 2u);
    // Same duration (the failed encode keeps the last figure), lower bit rate.
    const std::string head = warnings[0].substr(0, warnings[0].find(", "));
    EXPECT_TRUE(warnings[0].ends_with(", reducing bitrate to 1800000")) << warnings[0];
    EXPECT_EQ(warnings[1], head + ", reducing bitrate to 1620000");
    EXPECT_EQ(pipeline_messages(sink, Level::Info).back(),
              "Stream pipeline stopped after " + std::to_string(r.encoder->encodes.load() - 1) + " frames");
}

TEST(StreamPipeline, SendsEveryFrameOfAListAndCountsEachCallOnce) {
    TestSink sink;
    // The link is behind until the test has read all that was sent: a reader
    // late by a frame interval would otherwise see the waiting pictures
    // dropped, and none of these is a key frame to start again from.
    struct Counts {
        std::atomic<std::uint64_t> sent{0}, read{0};
    };
    auto counts = std::make_shared<Counts>();
    Running r = prepare(
        60,
        [counts](const CaptureFrame& f, std::uint64_t call) -> Result<std::vector<EncodedFrame>> {
            std::vector<EncodedFrame> out;
            switch (call) {
                case 0: out = {encoded(100, {1, 2}), encoded(101, {3})}; break;
                case 1: break;
                case 2: out = {encoded(f.timestamp, {})}; break;  // no data, still sent
                default: out = {FakeEncoder::frame_for(f, false)}; break;
            }
            counts->sent += out.size();
            return out;
        },
        {}, 1920, 1080, [counts] { return counts->read.load() < counts->sent.load(); });
    r.launch();
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> got;
    for (int i = 0; i < 4; ++i) {
        auto out = take(*r.rx);
        ASSERT_TRUE(out.has_value());
        ++counts->read;
        got.emplace_back(out->frame.timestamp, out->frame.data);
    }
    r.drop_receiver();
    r.finish();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (std::pair<std::uint64_t, std::vector<std::uint8_t>>{100, {1, 2}}));
    EXPECT_EQ(got[1], (std::pair<std::uint64_t, std::vector<std::uint8_t>>{101, {3}}));
    EXPECT_EQ(got[2], (std::pair<std::uint64_t, std::vector<std::uint8_t>>{3, {}}));
    EXPECT_EQ(got[3].first, 4u);
    EXPECT_EQ(pipeline_messages(sink, Level::Info).back(),
              "Stream pipeline stopped after " + std::to_string(r.encoder->encodes.load()) + " frames");
}

// A picture the encoder chose not to send takes no place in the queue and
// never reaches the sender; the encode still counts.
TEST(StreamPipeline, SkippedPicturesAreNotQueued) {
    TestSink sink;
    Running r = start(60, [](const CaptureFrame& f, std::uint64_t call) -> Result<std::vector<EncodedFrame>> {
        EncodedFrame out = FakeEncoder::frame_for(f, call == 0);
        if (call == 1 || call == 2) {
            out = encoded(f.timestamp, {});
            out.skipped = true;
        }
        return std::vector<EncodedFrame>{std::move(out)};
    });
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 3; ++i) {
        auto out = take(*r.rx);
        ASSERT_TRUE(out.has_value());
        got.push_back(out->frame.timestamp);
    }
    r.drop_receiver();
    r.finish();
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 4, 5}));
    EXPECT_EQ(pipeline_messages(sink, Level::Info).back(),
              "Stream pipeline stopped after " + std::to_string(r.encoder->encodes.load()) + " frames");
}

TEST(StreamPipeline, ReceiverGoneMidListStopsAfterFinishingTheIteration) {
    TestSink sink;
    std::optional<runtime::Receiver<PipelineOutput>> held;
    std::mutex m;
    const std::uint32_t fps = 10;  // 100 ms interval, slow above 80 ms
    std::chrono::steady_clock::time_point captured_at;
    Running r = prepare(
        fps,
        [&](const CaptureFrame& f, std::uint64_t) -> Result<std::vector<EncodedFrame>> {
            {
                std::lock_guard lock(m);
                held.reset();  // the reader goes away while the list is being made
            }
            burn(85ms);
            return std::vector<EncodedFrame>{encoded(f.timestamp), encoded(f.timestamp), encoded(f.timestamp)};
        },
        [&](std::uint64_t call) -> Result<CaptureFrame> {
            captured_at = std::chrono::steady_clock::now();
            return tiny(call + 1);
        });
    held = std::move(r.rx);
    r.rx.reset();
    r.launch();
    r.finish();
    const auto finished_at = std::chrono::steady_clock::now();

    std::vector<std::string> lines;
    for (const auto& rec : sink.records()) {
        if (rec.module == kPipelineModule) lines.push_back(rec.message);
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Stream pipeline started: 1920x1080 @ 10fps, bitrate=2000000bps");
    EXPECT_EQ(lines[1], "Receiver dropped, stopping pipeline");
    // The slow-encode check ran (the first encode warms the codec up).
    EXPECT_TRUE(lines[2].starts_with("Warm-up encode took ")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("ms, not counted as slow")) << lines[2];
    EXPECT_EQ(lines[3], "Stream pipeline stopped after 1 frames");
    EXPECT_EQ(r.capturer->captures.load(), 1u);
    // The pacing sleep of the last iteration still ran: the iteration lasted
    // the whole interval, not just the 85 ms encode.
    EXPECT_GE(finished_at - captured_at, 99ms);
}

TEST(StreamPipeline, ASenderThatFallsBehindGetsTheNewestPictureAsAKeyFrame) {
    Running r = start(60);
    // Nobody reads: the waiting pictures are dropped again and again.
    ASSERT_TRUE(eventually([&] { return r.capturer->captures.load() >= 8; }));
    r.task.abort();
    r.finish();
    const std::uint64_t captures = r.capturer->captures.load();
    EXPECT_GE(r.encoder->keyframe_requests.load(), 2u);
    std::vector<PipelineOutput> waiting;
    while (auto item = r.rx->try_recv()) waiting.push_back(std::move(*item));
    ASSERT_GE(waiting.size(), 1u);
    EXPECT_LE(waiting.size(), StreamPipeline::kQueueCapacity);
    // The first picture the sender gets is a key frame of one of the last
    // two captures, followed by the pictures that refer to it.
    EXPECT_TRUE(waiting.front().frame.is_keyframe);
    EXPECT_GE(waiting.front().frame.timestamp + 2, captures);
    for (std::size_t i = 1; i < waiting.size(); ++i) {
        EXPECT_EQ(waiting[i].frame.timestamp, waiting[i - 1].frame.timestamp + 1);
    }
}

TEST(StreamPipeline, AListThatOverflowsTheQueueKeepsOnlyWhatAKeyFrameStarts) {
    // Three frames per encode into two places: the third finds the queue
    // full, so the two before it go, and it goes too unless it is a key frame.
    Running r = start(60, [](const CaptureFrame& f, std::uint64_t call) -> Result<std::vector<EncodedFrame>> {
        std::vector<EncodedFrame> list;
        for (std::uint64_t i = 0; i < 3; ++i) {
            EncodedFrame e = encoded(f.timestamp * 10 + i);
            e.is_keyframe = call == 1 && i == 2;
            list.push_back(std::move(e));
        }
        return list;
    });
    ASSERT_TRUE(eventually([&] { return r.capturer->captures.load() >= 5; }));
    r.task.abort();
    r.finish();
    std::vector<std::uint64_t> stamps;
    while (auto item = r.rx->try_recv()) stamps.push_back(item->frame.timestamp);
    // Call 0: 10 and 11 are queued, 12 finds the queue full, so all three go.
    // Call 1: 20 and 21 follow no key frame and go; 22 is one and waits. Call
    // 2: 30 joins it, 31 overflows, and everything goes again; and so on.
    EXPECT_LE(stamps.size(), StreamPipeline::kQueueCapacity);
    for (const std::uint64_t s : stamps) {
        EXPECT_TRUE(s == 22 || s == 30) << s;
    }
    EXPECT_GE(r.encoder->keyframe_requests.load(), 1u);
}

// The encoder hears how long each capture waited for the link.
TEST(StreamPipeline, NothingIsCapturedWhileTheLinkIsBehind) {
    std::atomic<bool> behind{true};
    Running r = prepare(60, {}, {}, 64, 48, [&] { return behind.load(); });
    r.launch();
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(r.capturer->captures.load(), 0u);
    behind = false;
    auto first = take(*r.rx);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->frame.is_keyframe);
    auto held_for_link = r.encoder->held_for_link();
    ASSERT_EQ(held_for_link.size(), 1u);
    EXPECT_GE(held_for_link[0], 100u);
    behind = true;
    std::this_thread::sleep_for(40ms);
    const std::uint64_t held = r.capturer->captures.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.capturer->captures.load(), held);
    behind = false;
    ASSERT_TRUE(take(*r.rx).has_value());
    held_for_link = r.encoder->held_for_link();
    ASSERT_EQ(held_for_link.size(), 2u);
    EXPECT_GE(held_for_link[1], 100u);
    r.drop_receiver();
    r.finish();
}

// The encoder hears what the stream may use on the link before the first
// capture, and again whenever the link's figure has moved by more than noise.
TEST(StreamPipeline, TheEncoderFollowsWhatTheLinkCarries) {
    std::atomic<std::uint32_t> link{0};
    Running r = prepare(60, {}, {}, 64, 48, {}, [&] { return link.load(); });
    r.launch();
    const auto after = [&](std::uint32_t figure) {
        link = figure;
        for (int i = 0; i < 4; ++i) take(*r.rx);
        return r.encoder->link_bitrates();
    };
    using remote_desktop_core::stream::stream_bitrate;
    EXPECT_EQ(after(0), (std::vector<std::uint32_t>{2'000'000}));
    EXPECT_EQ(after(400'000), (std::vector<std::uint32_t>{2'000'000, 500'000}));
    EXPECT_EQ(after(410'000), (std::vector<std::uint32_t>{2'000'000, 500'000}));  // 2.5 %: noise
    EXPECT_EQ(after(1'000'000), (std::vector<std::uint32_t>{2'000'000, 500'000, stream_bitrate(1'000'000)}));
    r.drop_receiver();
    r.finish();
}

TEST(StreamPipeline, CapturesAndEncodesOnAThreadOfItsOwnAndStopsForAGoneReceiverWithoutSending) {
    TestSink sink;
    std::mutex m;
    std::set<std::thread::id> threads;
    bool on_pool = false;
    // Every capture fails, so nothing is ever sent: the gone receiver is
    // still noticed, and the capturer released.
    Running r = start(60, {}, [&](std::uint64_t) -> Result<CaptureFrame> {
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
        on_pool = on_pool || runtime::detail::on_pool_thread();
        return remote_desktop_core::error::fail(AppError::Capture("no picture"));
    });
    ASSERT_TRUE(eventually([&] { return r.capturer->captures.load() >= 3; }));
    r.drop_receiver();
    r.finish();
    EXPECT_TRUE(r.capturer->destroyed.load());
    EXPECT_EQ(sink.count("Receiver dropped, stopping pipeline"), 1u);
    std::lock_guard lock(m);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(on_pool);
}

TEST(StreamPipeline, PacesCapturesOneIntervalApart) {
    std::vector<std::chrono::steady_clock::time_point> at;
    std::mutex m;
    Running r = start(20, {}, [&](std::uint64_t call) -> Result<CaptureFrame> {
        std::lock_guard lock(m);
        at.push_back(std::chrono::steady_clock::now());
        return tiny(call + 1);
    });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(take(*r.rx).has_value());
    r.drop_receiver();
    r.finish();
    std::lock_guard lock(m);
    ASSERT_GE(at.size(), 4u);
    for (std::size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 49ms) << "capture " << i;
    }
}

// The capture thread waits for the screen to change after each tick; the
// change is captured at once, and a wait that ends without one captures anyway.
TEST(StreamPipeline, AStillScreenIsCapturedOnceItChangesOrItsWaitEnds) {
    runtime::Timeouts t;
    t.still_capture_wait = 40ms;
    const runtime::ScopedTimeouts scoped(t);
    std::mutex m;
    std::condition_variable cv;
    bool change = false;
    std::vector<std::chrono::milliseconds> bounds;
    std::vector<std::string> order;
    auto capturer = std::make_unique<FakeCapturer>(2, 2, [&](std::uint64_t call) -> Result<CaptureFrame> {
        std::lock_guard lock(m);
        order.push_back("capture");
        return tiny(call + 1);
    });
    capturer->on_wait_for_change([&](std::chrono::milliseconds at_most) {
        std::unique_lock lock(m);
        bounds.push_back(at_most);
        // The first wait finds the screen still; the second is ended by a change.
        const bool changed = bounds.size() == 2 && cv.wait_for(lock, 5s, [&] { return change; });
        order.push_back(changed ? "changed" : "still");
        return changed;
    });
    auto stats = capturer->stats();
    auto [pipeline, receiver] = StreamPipeline::create(std::move(capturer), std::make_unique<FakeEncoder>(), 30, {});
    std::optional<runtime::Receiver<PipelineOutput>> rx(std::move(receiver));
    auto task = StreamPipeline::start(std::move(pipeline));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(take(*rx).has_value());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return bounds.size() == 2;
    }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(stats->captures.load(), 2u) << "nothing captured before the change";
        change = true;
    }
    cv.notify_all();
    ASSERT_TRUE(take(*rx).has_value());
    rx.reset();
    join(task);
    std::lock_guard lock(m);
    ASSERT_GE(order.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
              (std::vector<std::string>{"capture", "still", "capture", "changed", "capture"}));
    for (const auto bound : bounds) EXPECT_EQ(bound, 40ms);
}

TEST(StreamPipeline, AbortEndsTheLoopWithoutTheEndMessageAndReleasesEverything) {
    TestSink sink;
    Running r = start(1);  // a 1 s pacing sleep after the first frame
    ASSERT_TRUE(take(*r.rx).has_value());
    r.task.abort();
    r.finish();
    EXPECT_EQ(sink.count("Receiver dropped, stopping pipeline"), 0u);
    for (const auto& m : pipeline_messages(sink, Level::Info)) {
        EXPECT_FALSE(m.starts_with("Stream pipeline stopped")) << m;
    }
    EXPECT_EQ(r.capturer->captures.load(), 1u);
    EXPECT_TRUE(r.capturer->destroyed.load());
    EXPECT_TRUE(r.encoder->destroyed.load());
    // The sending end went with the pipeline.
    EXPECT_FALSE(take(*r.rx).has_value());
}

}  // namespace
