#include "capture/pipewire_capturer.hpp"

#include "capture/latest_picture.hpp"
#include "capture/pipewire_channels.hpp"
#include "capture/pipewire_stream.hpp"
#include "capture/portal_session.hpp"
#include "runtime/time.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include <system_error>

namespace remote_desktop_core::capture {
namespace {

constexpr const char* kNoAnswer = "портал ScreenCast не ответил вовремя (диалог не подтверждён?)";

void run_capture_thread(InitSender init_tx, std::shared_ptr<LatestPicture> shared,
                        std::shared_ptr<StopChannel> stop) {
    // The thread's single-threaded run time: its own GLib main context, on
    // which every portal reply and signal is dispatched.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
        PortalSession portal(stop->fd());
        auto stream = portal.open();
        if (!stream) {
            if (!stream.error().abandoned) init_tx.send(InitFailed{"портал ScreenCast: " + stream.error().text});
        } else {
            auto played = run_pipewire(std::move(stream->fd), stream->node_id, init_tx, std::move(shared), *stop);
            portal.close_session();
            if (!played) init_tx.send(InitFailed{"pipewire: " + played.error()});
        }
        init_tx.reset();
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace

Result<std::unique_ptr<PipeWireCapturer>> PipeWireCapturer::create() {
    auto shared = std::make_shared<LatestPicture>();
    auto stop = StopChannel::create();
    if (!stop) return error::fail(stop.error());
    auto [init_tx, init_rx] = init_channel();

    std::thread thread;
    try {
        thread = std::thread([tx = std::move(init_tx), shared, stop = *stop]() mutable {
            pthread_setname_np(pthread_self(), "morvik-pipewire");
            run_capture_thread(std::move(tx), std::move(shared), std::move(stop));
        });
    } catch (const std::system_error& e) {
        return error::fail(
            AppError::Capture(fmt::format("не удалось запустить поток захвата: {}", e.code().message())));
    }

    const auto& limits = runtime::timeouts();
    const auto begun = std::chrono::steady_clock::now();
    auto report = init_rx.wait_for(limits.portal_start);
    if (report && std::holds_alternative<InitReady>(*report)) {
        const auto ready = std::get<InitReady>(*report);
        // The first picture follows the format within a fraction of a second;
        // waiting for it keeps the first capture from failing on a loaded
        // machine. The wait is bounded: a later portal session on a still
        // screen may get nothing until the screen changes.
        const auto left = limits.portal_start - (std::chrono::steady_clock::now() - begun);
        shared->wait_first(std::min<std::chrono::steady_clock::duration>(left, limits.pipewire_first_picture),
                           limits.pipewire_poll);
        return std::unique_ptr<PipeWireCapturer>(
            new PipeWireCapturer(std::move(shared), std::move(*stop), std::move(thread), ready.width, ready.height));
    }
    // The thread abandons a pending portal request on the stop message, so
    // waiting for it is always short.
    (*stop)->post();
    thread.join();
    if (report) return error::fail(AppError::Capture(std::get<InitFailed>(*report).text));
    return error::fail(AppError::Capture(kNoAnswer));
}

PipeWireCapturer::PipeWireCapturer(std::shared_ptr<LatestPicture> shared, std::shared_ptr<StopChannel> stop_tx,
                                   std::thread thread, std::uint32_t width, std::uint32_t height)
    : shared_(std::move(shared)),
      stop_tx_(std::move(stop_tx)),
      thread_(std::move(thread)),
      width_(width),
      height_(height) {}

PipeWireCapturer::~PipeWireCapturer() { shutdown(); }

Result<CaptureFrame> PipeWireCapturer::capture_frame() {
    const auto& t = runtime::timeouts();
    return shared_->copy_latest(t.pipewire_frame_wait, t.pipewire_poll);
}

bool PipeWireCapturer::has_picture() const { return shared_->has_picture(); }

void PipeWireCapturer::shutdown() {
    if (stop_tx_) {
        stop_tx_->post();
        stop_tx_.reset();
    }
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
}

}  // namespace remote_desktop_core::capture
