#pragma once

#include "capture/capturer.hpp"
#include "encode/encoder.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "runtime/worker_thread.hpp"
#include "stream/picture_policy.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace remote_desktop_core::stream {

// The item of the host's encoded-frame queue.
struct PipelineOutput {
    encode::EncodedFrame frame;
};

struct BuiltPipeline;

// The host's paced capture-and-encode loop. It stops when the queue's
// receiving end is gone, or when its task is aborted. Capture and encode run
// on a thread of the pipeline's own.
//
// A remote screen shows the present: at most kQueueCapacity encoded pictures
// wait for the sender, and when the sender falls that far behind the waiting
// ones are dropped and the next picture is encoded as a key frame, so the
// viewer never gets a picture whose reference is missing. While `backlogged`
// says the link is behind, nothing is captured at all.
class StreamPipeline {
public:
    static constexpr std::size_t kQueueCapacity = 2;
    static constexpr std::uint32_t kInitialBitrate = kStreamBitrate;
    // Encode failures in a row that end the stream: the encoder re-creates
    // its codec after one, so a repeat means it cannot recover.
    static constexpr std::uint32_t kMaxFailedEncodes = 3;
    // Slow encodes lower the bit rate no further: the codec's time hardly
    // depends on it, and a stream starved of bits is useless.
    static constexpr std::uint32_t kMinBitrate = kMinStreamBitrate;
    // The codec's first encodes set it up and are slow whatever the link.
    static constexpr std::uint32_t kWarmUpEncodes = 2;
    // While the link is behind, how soon capture asks again: a delivery
    // report can make room at any moment, and a link left waiting for the
    // next frame tick carries less.
    static constexpr std::chrono::milliseconds kBehindRecheck{5};
    // A share of the figure the link's estimate must move by before the encoder hears of it.
    static constexpr double kLinkBitrateStep = 0.05;
    // Capture failures in a row that end the stream: one is survived (a
    // screen being resized), a capturer that keeps failing is gone.
    static constexpr std::uint32_t kMaxFailedCaptures = 30;

    // A capturer without any picture yet is waited for up to
    // Timeouts::first_picture_wait, not counted as failing.
    // Calls nothing on the capturer or the encoder. A frame rate of 0 is
    // taken as 1. `backlogged` is asked before every capture (from the
    // pipeline's task); without it the link is never behind. `link_bitrate`
    // too: what the link carries (bit/s, 0 while unknown), which the
    // encoder is given as stream_bitrate() of it; without it the encoder
    // keeps its own figure.
    static BuiltPipeline create(
        std::unique_ptr<capture::Capturer> capturer, std::unique_ptr<encode::Encoder> encoder, std::uint32_t fps,
        std::function<bool()> backlogged = {}, std::function<std::uint32_t()> link_bitrate = {});

    StreamPipeline(StreamPipeline&&) = default;
    StreamPipeline& operator=(StreamPipeline&&) = default;

    // Runs the pipeline as a task of its own, which owns it; aborting the
    // task stops the pipeline at its next wait.
    static runtime::TaskHandle start(StreamPipeline pipeline);

private:
    // Runs once, with exclusive use of the pipeline until it returns.
    runtime::Task<void> run();

    StreamPipeline(std::unique_ptr<capture::Capturer> capturer, std::unique_ptr<encode::Encoder> encoder,
                   runtime::Sender<PipelineOutput> tx, std::uint32_t fps, std::function<bool()> backlogged,
                   std::function<std::uint32_t()> link_bitrate);

    using Clock = std::chrono::steady_clock;
    // What one capture and its encode gave, handed back from the worker.
    struct Work {
        Clock::time_point started;
        std::optional<AppError> capture_error;
        std::optional<Result<std::vector<encode::EncodedFrame>>> encoded;
        double encode_ms = 0.0;
    };

    // Drops what the sender has not taken when the queue is full; the next
    // picture is then a key frame.
    void make_room();
    // Gives the encoder the link's figure when it has moved.
    void follow_link();
    // Captures and encodes one picture on the pipeline's thread.
    runtime::Task<Work> capture_and_encode();
    // Counts, queues and logs what one capture gave.
    void take(Work& work);
    void take_capture_error(const AppError& error);
    // One more look at a capturer that has no picture yet.
    void wait_for_first_picture();
    void take_encode_error(const AppError& error);
    // Queues every picture of one encode but the skipped ones, in order,
    // until the receiving end is gone.
    void send_all(std::vector<encode::EncodedFrame>& frames);
    // Queues one encoded picture; false once the receiving end is gone.
    bool queue(encode::EncodedFrame frame);

    // Declared first, destroyed last: the capturer and the encoder are
    // released on the pool, after their thread has finished with them.
    std::unique_ptr<runtime::WorkerThread> worker_;
    std::unique_ptr<capture::Capturer> capturer_;
    std::unique_ptr<encode::Encoder> encoder_;
    runtime::Sender<PipelineOutput> tx_;
    std::function<bool()> backlogged_;
    std::function<std::uint32_t()> link_bitrate_;
    // What the encoder was last given of the link; 0 before the first.
    std::uint32_t given_link_bitrate_ = 0;
    // Since when capture has waited for the link; unset while it has not.
    std::optional<Clock::time_point> held_since_;
    // A picture was dropped: nothing but a key frame may be queued next.
    bool need_keyframe_ = false;
    std::uint64_t frame_count_ = 0;
    double last_encode_ms_ = 0.0;
    std::uint32_t fps_;
    // Lowered by slow encodes and given to the encoder.
    std::uint32_t bitrate_ = kInitialBitrate;
    std::uint32_t failed_encodes_ = 0;
    std::uint32_t failed_captures_ = 0;
    // When the wait for a capturer's first picture began.
    std::optional<Clock::time_point> first_wait_began_;
    // Successful encodes, warm-up ones included, and fast ones in a row.
    std::uint64_t encodes_ = 0;
    std::uint32_t fast_encodes_ = 0;
    bool running_ = false;

    // Lowers the figure after a slow encode, raises it again after a second of fast ones.
    void adapt_bitrate();
    void give_bitrate();
};

// A new pipeline and the receiving end of its output queue.
struct BuiltPipeline {
    StreamPipeline pipeline;
    runtime::Receiver<PipelineOutput> output;
};

// The pacing figures of a frame rate (at least 1).
// 1000 / fps whole milliseconds: 33 ms at 30 fps.
std::chrono::milliseconds frame_interval(std::uint32_t fps);
// 0.8 x 1000 / fps worked out in floating point: 26.67 ms at 30 fps.
double slow_encode_threshold_ms(std::uint32_t fps);
// Slow only strictly above the threshold.
bool is_slow_encode(double encode_ms, std::uint32_t fps);
// 90 % of the figure, the fraction cut off.
std::uint32_t reduced_bitrate(std::uint32_t bitrate);
// One step back up (undoing one reduction), never above `target`.
std::uint32_t raised_bitrate(std::uint32_t bitrate, std::uint32_t target);

}  // namespace remote_desktop_core::stream
