#include "stream/view.hpp"

#include "log/log.hpp"

#include <cstdint>
#include <optional>

namespace remote_desktop_core::stream {

namespace {

constexpr log::Module kLog{"remote_desktop_core::stream::view"};

// Parameters by value: the task owns the queue's end, the decoder and its slot copy.
runtime::Task<void> decode_task(runtime::Receiver<VideoFrame> rx, std::unique_ptr<decode::VideoDecoder> decoder,
                                LatestFrame latest) {
    std::uint64_t decoded = 0;
    while (true) {
        std::optional<VideoFrame> frame = co_await rx.recv();
        if (!frame) {
            kLog.info("Приём видео завершён, декодировано кадров: {}", decoded);
            co_return;
        }
        auto result = decoder->decode(frame->data, frame->timestamp);
        frame.reset();
        if (!result) {
            kLog.error("Ошибка декодирования: {}", result.error().to_string());
        } else if (*result) {
            ++decoded;
            if (decoded == 1) {
                kLog.info("Первый кадр декодирован: {}x{}", (*result)->width, (*result)->height);
            }
            latest.put(std::move(**result));
        }
    }
}

}  // namespace

std::pair<LatestFrame, runtime::TaskHandle> spawn_view_pipeline(runtime::Receiver<VideoFrame> rx,
                                                                std::unique_ptr<decode::VideoDecoder> decoder) {
    LatestFrame latest;
    runtime::TaskHandle handle = runtime::TaskHandle::spawn(decode_task(std::move(rx), std::move(decoder), latest));
    return {std::move(latest), std::move(handle)};
}

}  // namespace remote_desktop_core::stream
