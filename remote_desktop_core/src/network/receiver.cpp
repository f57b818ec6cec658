// The data-channel message handler.
#include "network/receiver.hpp"

#include "input/injector.hpp"
#include "log/log.hpp"
#include "network/auth_gate.hpp"
#include "network/injector_queue.hpp"
#include "network/webrtc_log.hpp"
#include "network/wire_format.hpp"
#include "network/wire_fragments.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"
#include "stream/video_frame.hpp"

#include <boost/asio/post.hpp>

#include <atomic>

namespace remote_desktop_core::network {
namespace {

constexpr std::size_t kVideoQueue = 64;

// Until the password is accepted the host keeps little for a peer: a small
// incoming queue, no fragments and no message above the largest single one;
// a peer that keeps sending those loses the channel.
constexpr std::size_t kQueuedBeforeAuth = 256u << 10;
constexpr std::size_t kLargestBeforeAuth = kMaxMessage;
constexpr int kViolationsBeforeClose = 3;
constexpr auto kCloseLimit = std::chrono::milliseconds(500);

// Everything one session's receiver works with; it holds the only senders of
// the video queue and of the status, so both end when the session state goes.
struct SessionState {
    runtime::Sender<stream::VideoFrame> video;
    std::shared_ptr<InjectorQueue> injector;  // null without one
    std::shared_ptr<AuthGate> gate;      // null on the viewer
    runtime::WatchSender<AuthStatus> status;
    std::shared_ptr<std::atomic<bool>> authorized;
    std::shared_ptr<DataChannel> channel;
    std::shared_ptr<FrameFlow> flow;
    // Viewer: pictures received so far, reported back after each.
    std::uint64_t received = 0;
    // A peer that floods bad messages gets a few lines and a count, not a line each.
    log::WarnSummary warnings{kWebRtcLog};
    // A picture was lost: the decoder gets nothing until the next key frame,
    // since every picture in between refers to the lost one.
    bool video_gap = false;
};

void warn_malformed(SessionState& h, std::size_t size) { h.warnings.warn("Битое сообщение в канале, {} байт", size); }

runtime::Task<void> on_password(SessionState& h, std::string password) {
    const auto verdict = co_await h.gate->check(std::move(password));
    const bool ok = verdict == AuthGate::Verdict::Granted;
    // The viewer may send as soon as its side is open, before this side
    // has seen the channel open: the verdict waits for it.
    if (!h.channel->is_open()) co_await runtime::with_timeout(runtime::timeouts().data_channel, h.channel->wait_open());
    // The verdict goes out before access is granted, and access is granted
    // even when it could not go out.
    auto sent = h.channel->send(encode_auth_result(ok, verdict_text(verdict)));
    if (!sent) h.warnings.warn("Не удалось отправить результат авторизации: {}", log::quote(sent.error()));
    if (ok) {
        h.channel->limit_incoming(DataChannel::kMaxQueuedBytes);
        h.authorized->store(true);
        h.status.send(AuthStatus::Granted());
        co_return;
    }
    if (verdict == AuthGate::Verdict::LockedOut) h.status.send(AuthStatus::Denied(std::string(verdict_text(verdict))));
}

runtime::Task<void> on_input(SessionState& h, WireMessage::Input& in) {
    if (!h.authorized->load()) {
        h.warnings.warn("Событие ввода до авторизации — отброшено");
        co_return;
    }
    if (!h.injector) co_return;
    // Applied on the injector's own thread, in order; never waited for here.
    h.injector->push(std::move(in.event), in.made_at);
}

void on_video(SessionState& h, stream::VideoFrame frame) {
    if (!h.authorized->load()) {
        h.warnings.warn("Кадр до авторизации — отброшен");
        return;
    }
    // Received is delivered, whether the queue below takes it or not.
    if (!h.gate) {
        auto reported = h.channel->send(encode_delivered(++h.received));
        if (!reported && h.channel->is_open()) {
            h.warnings.warn("Не удалось подтвердить кадр: {}", log::quote(reported.error()));
        }
    }
    if (h.video_gap && !frame.is_keyframe) return;
    const bool keyframe = frame.is_keyframe;
    if (h.video.try_send(std::move(frame)) != runtime::TrySend::Ok) {
        h.video_gap = true;
        h.warnings.warn("Видеоочередь переполнена, кадр отброшен");
        return;
    }
    if (keyframe) h.video_gap = false;
}

void on_verdict(SessionState& h, WireMessage::AuthResult result) {
    if (h.gate) {
        h.warnings.warn("Результат авторизации пришёл управляемой стороне — игнорируем");
        return;
    }
    h.status.send(result.ok ? AuthStatus::Granted() : AuthStatus::Denied(std::move(result.message)));
}

// One whole message; the channel's next one waits until this one is done.
runtime::Task<void> handle_channel_message(SessionState& h, std::span<const std::uint8_t> bytes) {
    auto decoded = decode(bytes);
    if (!decoded) {
        warn_malformed(h, bytes.size());
        co_return;
    }
    if (auto* video = std::get_if<WireMessage::Video>(&decoded->value)) {
        on_video(h, std::move(video->frame));
    } else if (auto* in = std::get_if<WireMessage::Input>(&decoded->value)) {
        co_await on_input(h, *in);
    } else if (auto* auth = std::get_if<WireMessage::Auth>(&decoded->value)) {
        if (!h.gate) {
            h.warnings.warn("Запрос пароля пришёл управляющей стороне — игнорируем");
            co_return;
        }
        co_await on_password(h, std::move(auth->password));
    } else if (auto* delivered = std::get_if<WireMessage::Delivered>(&decoded->value)) {
        // Before the password nothing counts.
        if (h.authorized->load()) h.flow->delivered(delivered->count);
    } else {
        on_verdict(h, std::move(std::get<WireMessage::AuthResult>(decoded->value)));
    }
}

// Host, before the password is accepted: a fragment or an oversize message.
bool refused_before_auth(const SessionState& h, std::span<const std::uint8_t> bytes) {
    if (!h.gate || h.authorized->load()) return false;
    return bytes.size() > kLargestBeforeAuth || (!bytes.empty() && bytes[0] == kFragmentTag);
}

// Reads the channel's messages in order, joins fragments, and hands each
// whole message to the handler; ends when the channel closes.
runtime::Task<void> receive(runtime::Receiver<ChannelMessage> incoming, std::shared_ptr<SessionState> handler) {
    FragmentJoiner joiner;
    int violations = 0;
    while (true) {
        auto message = co_await incoming.recv();
        if (!message) break;
        // Whatever the partner sent before the end belongs to a session that is over.
        if (handler->channel->is_closed()) break;
        if (message->after_gap) {
            handler->video_gap = true;
            if (auto lost = joiner.reset(); std::holds_alternative<FragmentJoiner::Dropped>(lost)) {
                warn_malformed(*handler, std::get<FragmentJoiner::Dropped>(lost).size);
            }
        }
        if (refused_before_auth(*handler, message->bytes)) {
            handler->warnings.warn("Сообщение до авторизации слишком большое или составное, {} байт — отброшено",
                                   message->bytes.size());
            if (++violations < kViolationsBeforeClose) continue;
            kWebRtcLog.warn("Собеседник шлёт недопустимые сообщения до авторизации — канал закрыт");
            // A close waits for the partner: not on this worker.
            boost::asio::post(runtime::waiting_executor(),
                              [channel = handler->channel] { channel->close_blocking(kCloseLimit); });
            break;
        }
        auto outcomes = joiner.push(message->bytes);
        for (auto& outcome : outcomes) {
            if (const auto* dropped = std::get_if<FragmentJoiner::Dropped>(&outcome)) {
                handler->video_gap = true;
                warn_malformed(*handler, dropped->size);
            }
            if (const auto* whole = std::get_if<FragmentJoiner::Whole>(&outcome)) {
                co_await handle_channel_message(*handler, whole->bytes());
            }
        }
    }
    handler->authorized->store(false);
    if (handler->injector) co_await handler->injector->stop();
}

}  // namespace

ReceiverControl::ReceiverControl(runtime::TaskHandle task, std::shared_ptr<InjectorQueue> injector,
                                 std::shared_ptr<std::atomic<bool>> authorized)
    : task_(std::move(task)), injector_(std::move(injector)), authorized_(std::move(authorized)) {}

runtime::Task<void> ReceiverControl::stop() {
    authorized_->store(false);
    task_.abort();
    if (injector_) co_await injector_->stop();
}

Result<Receiving> start_receiver(std::shared_ptr<DataChannel> data_channel, std::shared_ptr<FrameFlow> flow,
                                 std::unique_ptr<input::InputInjector> injector, std::shared_ptr<AuthGate> gate) {
    // Input is never applied without a password check.
    if (injector && !gate) return error::fail(AppError::Connection("Input injector without a password gate"));
    auto incoming = data_channel->take_incoming();
    if (!incoming) return error::fail(AppError::Connection("The data channel already has a receiver"));

    auto [video_tx, video_rx] = runtime::bounded<stream::VideoFrame>(kVideoQueue);
    auto [status_tx, status_rx] = runtime::watch(AuthStatus::Pending());
    const bool open_access = !gate;
    if (!open_access) data_channel->limit_incoming(kQueuedBeforeAuth);
    // A failing injector is summed up like the other warnings of a session.
    auto injector_warnings = std::make_shared<log::WarnSummary>(kWebRtcLog);
    auto queue = injector ? std::make_shared<InjectorQueue>(
                                std::move(injector),
                                [injector_warnings](const AppError& error) {
                                    injector_warnings->warn("Не удалось применить событие ввода: {}",
                                                            log::quote(error.to_string()));
                                },
                                runtime::timeouts().input_lag)
                          : nullptr;
    auto authorized = std::make_shared<std::atomic<bool>>(open_access);
    auto handler = std::make_shared<SessionState>(std::move(video_tx), queue, std::move(gate), std::move(status_tx),
                                             authorized, data_channel, std::move(flow));
    auto task = runtime::TaskHandle::spawn(receive(std::move(*incoming), std::move(handler)));
    auto control = std::make_shared<ReceiverControl>(std::move(task), std::move(queue), std::move(authorized));
    return Receiving{std::move(video_rx), AuthWatch(std::move(status_rx)), std::move(control)};
}

}  // namespace remote_desktop_core::network
