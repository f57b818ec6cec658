/*
 * Runs the PipeWire side of capture on the calling thread. It connects through the portal's
 * descriptor, offers the portal's node one raw BGRx format and runs a main loop until the stop
 * channel is posted. The param callback records the negotiated format and sends a single Ready
 * report with the even size. The process callback turns each dequeued buffer into a picture at
 * that size and stores it in the shared LatestPicture.
 */
#include "capture/pipewire_stream.hpp"

#include "capture/pipewire_picture.hpp"
#include "log/log.hpp"
#include "platform/wall_clock.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace remote_desktop_core::capture {
namespace {

constexpr log::Module kLog{"remote_desktop_core::capture::pipewire_capturer"};

// The stream callbacks' state; lives on the capture thread only.
struct UserData {
    InitSender init_tx;  // taken when Ready is sent, so it is sent once
    std::shared_ptr<LatestPicture> shared;
    spa_video_info_raw format{};
    std::uint32_t out_width = 0;
    std::uint32_t out_height = 0;
    pw_stream* stream = nullptr;
};

// Escapes quotes and backslashes so the error text logs as one quoted token; null becomes an empty
// pair of quotes.
std::string quoted(const char* text) {
    std::string out = "\"";
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    return out + "\"";
}

std::string state_name(pw_stream_state state, const char* error) {
    switch (state) {
        case PW_STREAM_STATE_ERROR: return "Error(" + quoted(error) + ")";
        case PW_STREAM_STATE_UNCONNECTED: return "Unconnected";
        case PW_STREAM_STATE_CONNECTING: return "Connecting";
        case PW_STREAM_STATE_PAUSED: return "Paused";
        case PW_STREAM_STATE_STREAMING: return "Streaming";
    }
    // Reached only for a state value the switch does not list.
    return "Unconnected";
}

void on_state_changed(void*, pw_stream_state old_state, pw_stream_state new_state, const char* error) {
    // The error text belongs to the new state.
    kLog.debug("pipewire стрим: {} -> {}", state_name(old_state, nullptr), state_name(new_state, error));
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* ud = static_cast<UserData*>(data);
    // Only a parsed raw video Format counts; other params and parse failures are ignored.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    ud->format = info;
    // Every new format replaces ud->format for later buffers, but out_width and out_height are set
    // only by the first one, because init_tx is reset after sending. Later pictures are therefore
    // fitted to that first size.
    if (ud->init_tx) {
        ud->out_width = reported_dimension(info.size.width);
        ud->out_height = reported_dimension(info.size.height);
        ud->init_tx.send(InitReady{ud->out_width, ud->out_height});
        ud->init_tx.reset();
    }
}

void on_process(void* data) {
    auto* ud = static_cast<UserData*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(ud->stream);
    // No free buffer: nothing to do this time.
    if (buffer == nullptr) return;
    spa_buffer* b = buffer->buffer;
    if (b->n_datas > 0 && b->datas[0].chunk != nullptr) {
        const spa_data& d = b->datas[0];
        ChunkView chunk{static_cast<const std::uint8_t*>(d.data), d.maxsize, d.chunk->offset, d.chunk->size,
                        d.chunk->stride};
        // Only RGBA and RGBx count as RGB order. BGRx, the one format offered, is stored as Bgra.
        const StreamFormat format{ud->format.size.width, ud->format.size.height,
                                  ud->format.format == SPA_VIDEO_FORMAT_RGBA ||
                                      ud->format.format == SPA_VIDEO_FORMAT_RGBx};
        try {
            auto picture = picture_from_chunk(chunk, format, ud->out_width, ud->out_height, platform::wall_clock_ms());
            if (picture) ud->shared->store(std::move(*picture));
        } catch (...) {
            // Out of memory: this picture is lost; nothing may unwind into PipeWire.
        }
    }
    // The buffer goes back to the stream in every case, including an unusable chunk or a lost
    // picture, so PipeWire can reuse it.
    pw_stream_queue_buffer(ud->stream, buffer);
}

const pw_stream_events kStreamEvents = [] {
    // Only the three used callbacks are set; the zero-initialised rest stay null.
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.process = on_process;
    return e;
}();

struct StopListener {
    pw_main_loop* loop;
    const StopChannel* stop;
};

void on_stop(void* data, int, std::uint32_t) {
    auto* s = static_cast<StopListener*>(data);
    // Draining the eventfd clears its readable state, so the source does not fire again for the
    // same posts. A wake-up that reads nothing quits nothing.
    for (std::uint64_t n = s->stop->take_all(); n > 0; --n) pw_main_loop_quit(s->loop);
}

// Formats the current errno, so it is called right after the failing creation step.
std::string creation_failed() { return fmt::format("Creation failed: {}", std::strerror(errno)); }

}  // namespace

std::expected<void, std::string> run_pipewire(platform::UniqueFd fd, std::uint32_t node_id, const InitSender& init_tx,
                                              std::shared_ptr<LatestPicture> shared, const StopChannel& stop) {
    // Called on every run, before any other PipeWire call.
    pw_init(nullptr, nullptr);

    // Owners, released in reverse order of creation.
    struct Owned {
        pw_main_loop* loop = nullptr;
        pw_context* context = nullptr;
        pw_core* core = nullptr;
        pw_stream* stream = nullptr;
        spa_hook listener{};
        bool listening = false;
        spa_source* stop_source = nullptr;
        // Each member is set only once its object exists, so an early return releases only what
        // was created.
        ~Owned() {
            if (stop_source != nullptr) pw_loop_destroy_source(pw_main_loop_get_loop(loop), stop_source);
            if (listening) spa_hook_remove(&listener);
            if (stream != nullptr) pw_stream_destroy(stream);
            if (core != nullptr) pw_core_disconnect(core);
            if (context != nullptr) pw_context_destroy(context);
            if (loop != nullptr) pw_main_loop_destroy(loop);
        }
    } o;

    o.loop = pw_main_loop_new(nullptr);
    if (o.loop == nullptr) return std::unexpected(creation_failed());
    o.context = pw_context_new(pw_main_loop_get_loop(o.loop), nullptr, 0);
    if (o.context == nullptr) return std::unexpected(creation_failed());
    // release hands the descriptor over; from here the UniqueFd no longer owns it, whether or not
    // connecting succeeds.
    o.core = pw_context_connect_fd(o.context, fd.release(), nullptr, 0);
    if (o.core == nullptr) return std::unexpected(creation_failed());

    o.stream = pw_stream_new(o.core, "morvik-screencast",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (o.stream == nullptr) return std::unexpected(creation_failed());

    // init_tx is copied, which counts one more sender. That copy is reset when Ready is sent, or
    // when ud goes out of scope at return.
    UserData ud{init_tx, std::move(shared), {}, 0, 0, o.stream};
    pw_stream_add_listener(o.stream, &o.listener, &kStreamEvents, &ud);
    o.listening = true;

    // Exactly one format: raw BGRx; size, rate and modifier are the producer's.
    std::uint8_t pod_bytes[256];
    // pod_bytes backs param, so it must outlive pw_stream_connect, which reads it.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_bytes, sizeof pod_bytes);
    const auto* param = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx)));
    if (param == nullptr || !spa_pod_is_object(param)) return std::unexpected(std::string("не удалось собрать POD формата"));

    // AUTOCONNECT links the stream to node_id, and MAP_BUFFERS gives on_process mapped memory in
    // d.data.
    const int res = pw_stream_connect(
        o.stream, PW_DIRECTION_INPUT, node_id,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), &param, 1);
    if (res < 0) return std::unexpected(std::string(spa_strerror(res)));

    StopListener listener{o.loop, &stop};
    // Watched only after the stream is connected. Stop messages posted earlier stay counted in the
    // eventfd and fire as soon as the loop runs.
    o.stop_source = pw_loop_add_io(pw_main_loop_get_loop(o.loop), stop.fd(), SPA_IO_IN, false, on_stop, &listener);
    if (o.stop_source == nullptr) return std::unexpected(creation_failed());

    // Returns after on_stop quits the loop. Stream errors while running only reach the log through
    // on_state_changed, so this still returns success.
    pw_main_loop_run(o.loop);
    return {};
}

}  // namespace remote_desktop_core::capture
