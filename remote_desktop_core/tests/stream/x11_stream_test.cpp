// The whole video path on real parts: Xvfb screen, X11 capturer, pipeline
// with the OpenH264 encoder, a forwarder standing in for the data channel,
// and the decode task with the OpenH264 decoder.
#include "capture/x11_capturer.hpp"
#include "decode/openh264_decoder.hpp"
#include "log/test_sink.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "stream/pipeline.hpp"
#include "stream/screen_encoder.hpp"
#include "stream/view.hpp"
#include "support/eventually.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace runtime = remote_desktop_core::runtime;
using remote_desktop_core::capture::X11Capturer;
using remote_desktop_core::decode::OpenH264Decoder;
using remote_desktop_core::stream::ScreenEncoder;
using remote_desktop_core::log::Level;
using remote_desktop_core::log::TestSink;
using remote_desktop_core::stream::LatestFrame;
using remote_desktop_core::stream::PipelineOutput;
using remote_desktop_core::stream::spawn_view_pipeline;
using remote_desktop_core::stream::StreamPipeline;
using remote_desktop_core::stream::VideoFrame;
using namespace std::chrono_literals;
using remote_desktop_core::test::eventually;

// Drops a frame that finds the viewer's queue full, as the data channel does.
runtime::Task<void> forward(runtime::Receiver<PipelineOutput> rx, runtime::Sender<VideoFrame> tx) {
    // Loops until the pipeline's output queue is closed and drained. Ending the coroutine then
    // destroys tx, which closes the viewer's queue and ends the view task.
    while (true) {
        std::optional<PipelineOutput> out = co_await rx.recv();
        if (!out) co_return;
        // Moves the encoded bytes out of the pipeline output into the frame type that the view
        // queue carries.
        VideoFrame frame{std::move(out->frame.data), out->frame.timestamp, out->frame.is_keyframe};
        (void)tx.try_send(std::move(frame));
    }
}

void paint_root(const char* colour) {
    // Paints the root window of the Xvfb display with one solid colour, so every pixel of the
    // capture is that colour.
    const std::string command = std::string("xsetroot -solid '") + colour + "'";
    // ASSERT in a void function returns from the helper when it fails; the failing command is
    // printed with the message.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Whether the middle pixel of the newest picture is near r, g, b.
bool shows(const LatestFrame& latest, int r, int g, int b) {
    // An empty slot means no picture has been decoded yet, which counts as not showing the colour.
    auto got = latest.get();
    if (!got) return false;
    const auto& f = *got->picture;
    // Byte offset of the centre pixel in the RGBA buffer; for 64x48 this is (24*64+32)*4 = 6272.
    const std::size_t o = (std::size_t{f.height / 2} * f.width + f.width / 2) * 4;
    // Allows plus or minus 8 per channel, because H.264 coding is lossy and the decoded colour
    // need not match exactly.
    const auto near = [](int a, int want) { return a >= want - 8 && a <= want + 8; };
    // Channels are read in RGBA order, and alpha must be exactly 255.
    return near(f.rgba[o], r) && near(f.rgba[o + 1], g) && near(f.rgba[o + 2], b) && f.rgba[o + 3] == 255;
}

TEST(X11Stream, ScreenChangesReachTheLatestFrameAndTheChainWindsDown) {
    TestSink sink;
    // The screen is 64x48, so the encoder is created with the same size.
    remote_desktop_core::test::Xvfb x("64x48x24");
    paint_root("#2060C0");

    auto capturer = X11Capturer::create();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().to_string();
    auto encoder = ScreenEncoder::create(64, 48, StreamPipeline::kInitialBitrate);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    auto decoder = OpenH264Decoder::create();
    ASSERT_TRUE(decoder.has_value()) << decoder.error().to_string();

    // The pipeline captures at 30 fps; encoded is the queue of its output that forward reads.
    auto [pipeline, encoded] = StreamPipeline::create(
        std::move(*capturer), std::make_unique<ScreenEncoder>(std::move(*encoder)), 30);
    auto [video_tx, video_rx] = runtime::bounded<VideoFrame>(64);
    auto [latest, view_task] =
        spawn_view_pipeline(std::move(video_rx), std::make_unique<OpenH264Decoder>(std::move(*decoder)));
    auto forwarder = runtime::TaskHandle::spawn(forward(std::move(encoded), std::move(video_tx)));
    auto pipeline_task = StreamPipeline::start(std::move(pipeline));

    EXPECT_TRUE(eventually([&] { return shows(latest, 0x20, 0x60, 0xC0); }, 10s)) << "first colour never arrived";
    // Records the sequence before the repaint, so the check below needs a newer picture, not just
    // a matching one.
    const std::uint64_t seq = latest.seq();
    paint_root("#F0F0F0");
    EXPECT_TRUE(eventually([&] { return shows(latest, 0xF0, 0xF0, 0xF0); }, 10s)) << "the change never arrived";
    EXPECT_GT(latest.seq(), seq);

    // Disconnection aborts the pipeline; the rest ends as its queues close.
    pipeline_task.abort();
    // Joined in queue order: the pipeline ends, its output queue closes, the forwarder ends and
    // closes the video queue, and then the view task ends.
    runtime::block_on(pipeline_task.join());
    runtime::block_on(forwarder.join());
    runtime::block_on(view_task.join());

    const auto info = sink.messages(Level::Info);
    EXPECT_EQ(sink.count("Stream pipeline started: 64x48 @ 30fps, bitrate=2000000bps"), 1u);
    EXPECT_EQ(sink.count("Первый кадр декодирован: 64x48"), 1u);
    ASSERT_FALSE(info.empty());
    // The closing line must be the last Info message, and its count must equal the final sequence
    // number.
    EXPECT_EQ(info.back(), "Приём видео завершён, декодировано кадров: " + std::to_string(latest.seq()));
    EXPECT_TRUE(latest.get().has_value()) << "the last picture stays readable";
}

}  // namespace
