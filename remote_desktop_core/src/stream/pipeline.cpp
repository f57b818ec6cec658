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
constexpr log::Module kLog{"remote_desktop_core::stream::pipeline"};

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

std::pair<StreamPipeline, runtime::Receiver<PipelineOutput>> StreamPipeline::create(
    std::unique_ptr<capture::Capturer> capturer, std::unique_ptr<encode::Encoder> encoder, std::uint32_t fps) {
    auto [tx, rx] = runtime::bounded<PipelineOutput>(kQueueCapacity);
    return {StreamPipeline(std::move(capturer), std::move(encoder), std::move(tx), std::max<std::uint32_t>(fps, 1)),
            std::move(rx)};
}

StreamPipeline::StreamPipeline(std::unique_ptr<capture::Capturer> capturer, std::unique_ptr<encode::Encoder> encoder,
                               runtime::Sender<PipelineOutput> tx, std::uint32_t fps)
    : capturer_(std::move(capturer)), encoder_(std::move(encoder)), tx_(std::move(tx)), fps_(fps) {}

runtime::Task<void> StreamPipeline::run() {
    using Clock = std::chrono::steady_clock;
    running_ = true;
    const Clock::duration interval = frame_interval(fps_);
    kLog.info("Stream pipeline started: {}x{} @ {}fps, bitrate={}bps", capturer_->width(), capturer_->height(), fps_,
              bitrate_);
    while (running_) {
        const Clock::time_point start = Clock::now();
        std::optional<Result<std::vector<encode::EncodedFrame>>> encoded;
        {
            Result<capture::CaptureFrame> captured = capturer_->capture_frame();
            if (!captured) {
                kLog.error("Capture error: {}", captured.error().to_string());
            } else {
                const double encode_start = thread_cpu_ms();
                encoded = encoder_->encode(*captured);
                if (*encoded) {
                    last_encode_ms_ = thread_cpu_ms() - encode_start;
                }
            }
            // The picture is released here, before anything is sent.
        }
        if (encoded) {
            if (*encoded) {
                ++frame_count_;
                for (encode::EncodedFrame& frame : **encoded) {
                    // A named item: g++ 12 destroys a temporary built inside a co_await twice.
                    PipelineOutput item{std::move(frame)};
                    const bool sent = co_await tx_.send(std::move(item));
                    if (!sent) {
                        kLog.info("Receiver dropped, stopping pipeline");
                        running_ = false;
                        break;
                    }
                }
                encoded.reset();
                failed_encodes_ = 0;
            } else {
                kLog.error("Encode error: {}", encoded->error().to_string());
                // The viewer's next picture must not depend on what was lost.
                encoder_->request_keyframe();
                if (++failed_encodes_ >= kMaxFailedEncodes) {
                    kLog.error("Encoder failed {} times in a row, stopping stream", failed_encodes_);
                    running_ = false;
                }
            }
            const std::uint32_t lowered = std::max(reduced_bitrate(bitrate_), kMinBitrate);
            if (is_slow_encode(last_encode_ms_, fps_) && lowered < bitrate_) {
                bitrate_ = lowered;
                kLog.warn("Encoding too slow: {:.1f}ms, reducing bitrate to {}", last_encode_ms_, bitrate_);
                if (auto set = encoder_->set_bitrate(bitrate_); !set) {
                    kLog.warn("Encoder keeps its bitrate: {}", set.error().to_string());
                }
            }
        }
        const Clock::duration elapsed = Clock::now() - start;
        if (elapsed < interval) {
            co_await runtime::sleep_for(interval - elapsed);
        }
    }
    kLog.info("Stream pipeline stopped after {} frames", frame_count_);
}

}  // namespace remote_desktop_core::stream
