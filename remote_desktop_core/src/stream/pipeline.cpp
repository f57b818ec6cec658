#include "stream/pipeline.hpp"

#include "log/log.hpp"
#include "runtime/time.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace remote_desktop_core::stream {

namespace {
constexpr log::Module kPipelineLog{"remote_desktop_core::stream::pipeline"};

// CPU time of the calling thread: an encode that was pre-empted is not slow.
double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}
}  // namespace

std::chrono::milliseconds frame_interval(std::uint32_t fps) {
    return std::chrono::milliseconds(1000u / std::max<std::uint32_t>(fps, 1));
}

double slow_encode_threshold_ms(std::uint32_t fps) {
    return 1000.0 / static_cast<double>(std::max<std::uint32_t>(fps, 1)) * 0.8;
}

bool is_slow_encode(double encode_ms, std::uint32_t fps) { return encode_ms > slow_encode_threshold_ms(fps); }

std::uint32_t reduced_bitrate(std::uint32_t bitrate) {
    const double lowered = std::trunc(static_cast<double>(bitrate) * 0.9);
    if (!(lowered > 0.0)) return 0;
    if (lowered >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(lowered);
}

std::uint32_t raised_bitrate(std::uint32_t bitrate, std::uint32_t target) {
    const double raised = std::round(static_cast<double>(bitrate) / 0.9);
    if (raised >= static_cast<double>(target)) return target;
    return std::max(static_cast<std::uint32_t>(raised), bitrate);
}

BuiltPipeline StreamPipeline::create(
    std::unique_ptr<capture::Capturer> capturer, std::unique_ptr<encode::Encoder> encoder, std::uint32_t fps,
    std::function<bool()> backlogged, std::function<std::uint32_t()> link_bitrate) {
    auto [tx, rx] = runtime::bounded<PipelineOutput>(kQueueCapacity);
    return BuiltPipeline{StreamPipeline(std::move(capturer), std::move(encoder), std::move(tx),
                                        std::max<std::uint32_t>(fps, 1), std::move(backlogged), std::move(link_bitrate)),
                         std::move(rx)};
}

StreamPipeline::StreamPipeline(std::unique_ptr<capture::Capturer> capturer, std::unique_ptr<encode::Encoder> encoder,
                               runtime::Sender<PipelineOutput> tx, std::uint32_t fps,
                               std::function<bool()> backlogged, std::function<std::uint32_t()> link_bitrate)
    : capturer_(std::move(capturer)),
      encoder_(std::move(encoder)),
      tx_(std::move(tx)),
      backlogged_(std::move(backlogged)),
      link_bitrate_(std::move(link_bitrate)),
      fps_(fps) {}

bool StreamPipeline::queue(encode::EncodedFrame frame) {
    // Only this pipeline adds items, so the room seen here is still there below.
    if (tx_.queued() >= kQueueCapacity) {
        tx_.drop_queued();
        need_keyframe_ = true;
    }
    // A picture after a dropped one would refer to what the viewer never got.
    if (need_keyframe_ && !frame.is_keyframe) return !tx_.is_closed();
    const bool keyframe = frame.is_keyframe;
    PipelineOutput item{std::move(frame)};
    if (tx_.try_send(std::move(item)) != runtime::TrySend::Ok) return false;
    if (keyframe) need_keyframe_ = false;
    return true;
}

runtime::TaskHandle StreamPipeline::start(StreamPipeline pipeline) {
    // A named coroutine owns the moved pipeline as its parameter for as long as it runs.
    struct Owner {
        static runtime::Task<void> run(StreamPipeline owned) { co_await owned.run(); }
    };
    return runtime::TaskHandle::spawn(Owner::run(std::move(pipeline)));
}

runtime::Task<void> StreamPipeline::run() {
    running_ = true;
    const Clock::duration interval = frame_interval(fps_);
    if (!worker_) worker_ = std::make_unique<runtime::WorkerThread>("morvik-capture");
    kPipelineLog.info("Stream pipeline started: {}x{} @ {}fps, bitrate={}bps", capturer_->width(), capturer_->height(), fps_,
              bitrate_);
    while (running_) {
        if (tx_.is_closed()) {
            kPipelineLog.info("Receiver dropped, stopping pipeline");
            break;
        }
        // Nothing is captured while the link is behind: what would be encoded
        // now would only be stale by the time it could go out.
        if (backlogged_ && backlogged_()) {
            if (!held_since_) held_since_ = Clock::now();
            co_await runtime::sleep_for(kBehindRecheck);
            continue;
        }
        if (held_since_) {
            const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *held_since_);
            encoder_->held_for_link(static_cast<std::uint64_t>(held.count()));
            held_since_.reset();
        }
        follow_link();
        make_room();
        Work work = co_await capture_and_encode();
        take(work);
        // Paced from the start of the capture itself, not of the hand-over.
        const Clock::duration elapsed = Clock::now() - work.started;
        if (elapsed < interval) {
            co_await runtime::sleep_for(interval - elapsed);
        }
        if (running_) {
            // A still screen is captured again once it changes, at once
            // rather than on the next tick (or after a while regardless).
            const auto bound = std::chrono::ceil<std::chrono::milliseconds>(runtime::timeouts().still_capture_wait);
            auto until_changed = [this, bound] { return capturer_->wait_for_change(bound); };
            co_await worker_->run(std::move(until_changed));
        }
    }
    kPipelineLog.info("Stream pipeline stopped after {} frames", frame_count_);
}

void StreamPipeline::follow_link() {
    if (!link_bitrate_) return;
    const std::uint32_t target = stream_bitrate(link_bitrate_());
    // Small moves are noise in the estimate; each change resets the codec's rate control a little.
    const double moved = std::abs(static_cast<double>(target) - given_link_bitrate_);
    if (given_link_bitrate_ != 0 && moved < kLinkBitrateStep * given_link_bitrate_) return;
    given_link_bitrate_ = target;
    encoder_->set_link_bitrate(target);
}

void StreamPipeline::make_room() {
    if (tx_.queued() >= kQueueCapacity) {
        // The newest picture wins; it cannot refer to the dropped ones.
        tx_.drop_queued();
        need_keyframe_ = true;
    }
    if (need_keyframe_) encoder_->request_keyframe();
}

runtime::Task<StreamPipeline::Work> StreamPipeline::capture_and_encode() {
    // A named callable: g++ 12 destroys a lambda built inside a co_await twice.
    auto step = [this] {
        Work work;
        work.started = Clock::now();
        Result<capture::CaptureFrame> captured = capturer_->capture_frame();
        if (!captured) {
            work.capture_error = std::move(captured.error());
            return work;
        }
        const double encode_start = thread_cpu_ms();
        work.encoded = encoder_->encode(*captured);
        work.encode_ms = thread_cpu_ms() - encode_start;
        // The picture is released here, before anything is sent.
        return work;
    };
    Work work = co_await worker_->run(std::move(step));
    co_return work;
}

void StreamPipeline::take(Work& work) {
    if (work.capture_error) {
        take_capture_error(*work.capture_error);
        return;
    }
    failed_captures_ = 0;
    if (*work.encoded) {
        last_encode_ms_ = work.encode_ms;
        ++encodes_;
        ++frame_count_;
        send_all(**work.encoded);
        work.encoded.reset();
        failed_encodes_ = 0;
    } else {
        take_encode_error(work.encoded->error());
    }
    adapt_bitrate();
}

void StreamPipeline::take_capture_error(const AppError& error) {
    if (!capturer_->has_picture()) {
        wait_for_first_picture();
        return;
    }
    // One line for a run of failures; the stream ends with the error.
    if (failed_captures_++ == 0) kPipelineLog.warn("Capture error: {}", error.to_string());
    if (failed_captures_ >= kMaxFailedCaptures) {
        kPipelineLog.error("Capture failed {} times in a row, stopping stream: {}", failed_captures_, error.to_string());
        running_ = false;
    }
}

void StreamPipeline::wait_for_first_picture() {
    const auto now = Clock::now();
    const auto bound = runtime::timeouts().first_picture_wait;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    if (!first_wait_began_) {
        first_wait_began_ = now;
        kPipelineLog.info("Кадра ещё нет: экран не менялся с начала показа, ждём до {} с", seconds);
        return;
    }
    if (now - *first_wait_began_ >= bound) {
        kPipelineLog.error("Ни одного кадра за {} с, останавливаем поток", seconds);
        running_ = false;
    }
}

void StreamPipeline::send_all(std::vector<encode::EncodedFrame>& frames) {
    for (encode::EncodedFrame& frame : frames) {
        // The encoder chose to send nothing for this picture.
        if (frame.skipped) continue;
        if (!queue(std::move(frame))) {
            kPipelineLog.info("Receiver dropped, stopping pipeline");
            running_ = false;
            return;
        }
    }
}

void StreamPipeline::take_encode_error(const AppError& error) {
    kPipelineLog.error("Encode error: {}", error.to_string());
    // The viewer's next picture must not depend on what was lost.
    encoder_->request_keyframe();
    if (++failed_encodes_ >= kMaxFailedEncodes) {
        kPipelineLog.error("Encoder failed {} times in a row, stopping stream", failed_encodes_);
        running_ = false;
    }
}

void StreamPipeline::adapt_bitrate() {
    if (encodes_ <= kWarmUpEncodes) {
        if (is_slow_encode(last_encode_ms_, fps_)) {
            kPipelineLog.info("Warm-up encode took {:.1f}ms, not counted as slow", last_encode_ms_);
        }
        return;
    }
    if (!is_slow_encode(last_encode_ms_, fps_)) {
        // A second's worth of fast encodes earns one step back up.
        if (bitrate_ >= kInitialBitrate || ++fast_encodes_ < fps_) return;
        fast_encodes_ = 0;
        bitrate_ = raised_bitrate(bitrate_, kInitialBitrate);
        kPipelineLog.info("Encoding fast again: raising bitrate to {}", bitrate_);
        give_bitrate();
        return;
    }
    fast_encodes_ = 0;
    const std::uint32_t lowered = std::max(reduced_bitrate(bitrate_), kMinBitrate);
    if (lowered >= bitrate_) return;
    bitrate_ = lowered;
    kPipelineLog.warn("Encoding too slow: {:.1f}ms, reducing bitrate to {}", last_encode_ms_, bitrate_);
    give_bitrate();
}

void StreamPipeline::give_bitrate() {
    if (auto set = encoder_->set_bitrate(bitrate_); !set) {
        kPipelineLog.warn("Encoder keeps its bitrate: {}", set.error().to_string());
    }
}

}  // namespace remote_desktop_core::stream
