#include "stream/view.hpp"

#include "log/log.hpp"
#include "platform/lateness.hpp"
#include "platform/wall_clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace remote_desktop_core::stream {

namespace {

constexpr log::Module kViewLog{"remote_desktop_core::stream::view"};

// Pictures held up in the link (a stall) arrive late in one burst. They are
// still decoded, since later pictures refer to them, but not shown: a remote
// screen shows the present.
constexpr std::int64_t kLateMs = 1000;

// Parameters by value: the task owns the queue's end, the decoder and its slot copy.
runtime::Task<void> decode_task(runtime::Receiver<VideoFrame> rx, std::unique_ptr<decode::VideoDecoder> decoder,
                                LatestFrame latest) {
    std::uint64_t decoded = 0;
    platform::Lateness lateness(kLateMs);
    while (true) {
        std::optional<VideoFrame> frame = co_await rx.recv();
        if (!frame) {
            kViewLog.info("Приём видео завершён, декодировано кадров: {}", decoded);
            co_return;
        }
        const bool late = lateness.is_late(frame->timestamp, static_cast<std::int64_t>(platform::wall_clock_ms()));
        auto result = decoder->decode(frame->data, frame->timestamp);
        frame.reset();
        if (!result) {
            kViewLog.error("Ошибка декодирования: {}", result.error().to_string());
        } else if (*result) {
            ++decoded;
            if (decoded == 1) {
                kViewLog.info("Первый кадр декодирован: {}x{}", (*result)->width, (*result)->height);
            }
            if (late) continue;
            auto spent = latest.put(std::move(**result));
            if (spent) decoder->reuse(std::move(spent->rgba));
        }
    }
}

}  // namespace

ViewPipeline spawn_view_pipeline(runtime::Receiver<VideoFrame> rx, std::unique_ptr<decode::VideoDecoder> decoder) {
    LatestFrame latest;
    runtime::TaskHandle handle = runtime::TaskHandle::spawn(decode_task(std::move(rx), std::move(decoder), latest));
    return ViewPipeline{std::move(latest), std::move(handle)};
}

}  // namespace remote_desktop_core::stream
