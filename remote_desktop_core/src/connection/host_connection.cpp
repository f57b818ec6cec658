// The host's side of a connection: offer the screen, apply the answer,
// check the password, then stream.
#include "connection/connection_log.hpp"
#include "connection/connection_manager.hpp"
#include "connection/negotiation.hpp"
#include "connection/partner_number.hpp"
#include "connection/until_cancelled.hpp"
#include "log/log.hpp"
#include "network/auth_gate.hpp"
#include "runtime/time.hpp"
#include "stream/pipeline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace remote_desktop_core::connection {

namespace {

constexpr auto kRefusalReadLimit = std::chrono::milliseconds(500);

runtime::Task<void> end_if_live(std::shared_ptr<LiveSession> live, std::weak_ptr<SharedSession::element_type> session) {
    co_await live->end_if_live(std::move(session));
}

// Sends every encoded frame, one at a time and in order, until the
// pipeline's sending end is gone or the channel has closed; in the latter
// case releasing the queue stops the pipeline too. Either way the session is
// over and ends by itself (its end closes the connection, which tells the
// viewer so): the partner's goodbye releases all of it at once.
runtime::Task<void> send_frames(runtime::Receiver<stream::PipelineOutput> frames, network::WebRtcSession transport,
                                std::weak_ptr<LiveSession> live, std::weak_ptr<SharedSession::element_type> self) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto channel = transport.data_channel;
    bool stream_ended = false;
    for (;;) {
        auto next = frames.recv();
        auto closed = channel->wait_closed();
        auto item = co_await (std::move(next) || std::move(closed));
        if (item.index() == 1) break;
        if (!std::get<0>(item)) {
            stream_ended = true;
            break;
        }
        auto& output = *std::get<0>(item);
        stream::VideoFrame frame{std::move(output.frame.data), output.frame.timestamp, output.frame.is_keyframe};
        auto sent = co_await transport.send_frame(std::move(frame));
        if (sent) continue;
        if (channel->is_closed() || !channel->is_open()) break;
        kConnectionLog.error("Failed to send frame: {}", sent.error().to_string());
    }
    if (stream_ended) {
        kConnectionLog.info("Stream ended, closing the session");
    } else {
        kConnectionLog.info("Data channel closed, stopping the stream");
    }
    // A task of its own: the end aborts this task, which has nothing left to do.
    if (auto owner = live.lock()) runtime::TaskHandle::spawn(end_if_live(std::move(owner), std::move(self)));
}

constexpr std::string_view kChannelClosedText = "Канал данных закрылся до пароля";
constexpr std::string_view kNoPasswordText = "Партнёр не прислал пароль";

runtime::Task<bool> until_asked(runtime::WatchReceiver<bool> asked) {
    for (;;) {
        if (asked.borrow()) co_return true;
        const bool changed = co_await asked.changed();
        if (!changed) co_return asked.borrow();
    }
}

// Fails when no password comes within `limit`; once one has come, the
// verdict's own wait decides.
runtime::Task<Result<void>> password_in_time(runtime::WatchReceiver<bool> asked, runtime::Duration limit) {
    auto came = co_await runtime::with_timeout(limit, until_asked(std::move(asked)));
    if (!came || !*came) co_return error::fail(AppError::Connection(std::string(kNoPasswordText)));
    co_await runtime::sleep_for(runtime::timeouts().password_wait);
    co_return error::fail(AppError::Connection(std::string(kNoPasswordText)));
}

runtime::Task<Result<void>> first_of(runtime::Task<Result<void>> a, runtime::Task<Result<void>> b) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(a) || std::move(b));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return std::get<1>(std::move(outcome));
}

// The channel open within its limit, then the password within `password_limit`
// and the verdict: a partner that never opens it, or sends nothing on it,
// frees the host after the short limits.
runtime::Task<Result<void>> channel_then_password(std::shared_ptr<network::DataChannel> channel,
                                                  network::AuthWatch watch, runtime::WatchReceiver<bool> asked,
                                                  runtime::Duration password_limit) {
    const bool in_time = co_await runtime::with_timeout(runtime::timeouts().data_channel, channel->wait_open());
    if (!in_time) co_return error::fail(AppError::Network("Timeout waiting for data channel"));
    if (!channel->is_open()) co_return error::fail(AppError::Network(std::string(kChannelClosedText)));
    // The status ends with the channel too ("Соединение закрыто до авторизации").
    auto verdict = network::AuthWatch::wait(std::move(watch), runtime::timeouts().password_wait);
    auto password = password_in_time(std::move(asked), password_limit);
    auto outcome = co_await first_of(std::move(verdict), std::move(password));
    co_return outcome;
}

// Offer, answer, password; `opened` receives the new peer connection,
// `receiver` the channel's handler and `asked` whether a password came.
runtime::Task<Result<network::WebRtcSession>> negotiate(HostSetUp& setup, const std::string& peer_id,
                                                        const std::optional<std::string>& attempt,
                                                        runtime::Notifier::Registration since,
                                                        std::shared_ptr<network::PeerConnection>& opened,
                                                        std::shared_ptr<network::ReceiverControl>& receiver,
                                                        std::optional<runtime::WatchReceiver<bool>>& asked) {
    // Opened before the offer goes, so that nothing of the answer is missed.
    const auto line = PartnerLine::open(setup.signaling, peer_id);
    auto offered = co_await setup.peer.create_offer();
    if (!offered) co_return error::fail(offered.error());
    network::WebRtcSession transport = offered->session;
    opened = transport.peer_connection;
    kConnectionLog.info("Created WebRTC offer, sending to peer {}", peer_id);

    // Built outside the co_await: g++ 12 mishandles the braced literal inside it.
    auto offer_payload = sdp_payload(offered->sdp, attempt);
    auto sent = co_await setup.signaling->send_to(peer_id, "offer", std::move(offer_payload));
    if (!sent) co_return error::fail(sent.error());

    kConnectionLog.info("Waiting for answer from {}", peer_id);
    ReplyWait wait{"answer", peer_id, attempt, setup.answer_limit, kPartnerSilentText, true};
    auto answer = co_await wait_partner_reply(line, std::move(wait), since);
    if (!answer) co_return error::fail(answer.error());
    if (answer->refusal) co_return error::fail(std::move(*answer->refusal));
    auto answer_sdp = sdp_of(answer->message);
    if (!answer_sdp) co_return error::fail(AppError::Connection("No SDP in answer"));

    kConnectionLog.info("Received answer, setting remote description");
    auto applied = co_await transport.set_remote_answer(std::move(*answer_sdp));
    if (!applied) co_return error::fail(applied.error());

    auto injector = std::move(setup.injector);
    if (!injector) kConnectionLog.error("Инжектор не задан — удалённый ввод работать не будет");
    auto gate = network::AuthGate::create(std::move(setup.password_hash), setup.password_throttle);
    asked.emplace(gate->asked());
    auto receiving = transport.start_receiving(std::move(injector), gate);
    if (!receiving) co_return error::fail(receiving.error());
    receiver = receiving->control;
    auto watch = std::move(receiving->auth);
    // The host reads no video.
    receiving->video.close();

    kConnectionLog.info("Ждём пароль от {}", peer_id);
    // Meanwhile the partner may say it gave up.
    const auto watch_limit = runtime::timeouts().data_channel + runtime::timeouts().password_wait;
    ReplyWait later{"answer", peer_id, attempt, watch_limit, kPartnerSilentText, true};
    auto settling = channel_then_password(transport.data_channel, std::move(watch), gate->asked(),
                                          setup.password_limit);
    auto watching = watch_partner(line, std::move(later));
    auto granted = co_await until_cancelled<void>(since, first_of(std::move(settling), std::move(watching)));
    if (!granted && granted.error().kind() == AppError::Kind::Auth) {
        // The connection is closed next, and a close right behind the refusal
        // can lose it on its way (a busy viewer then sees its channel close
        // unanswered). The viewer closes once it has read it; one that does
        // not gets a short while.
        auto closed = transport.data_channel->wait_closed();
        co_await runtime::with_timeout(kRefusalReadLimit, std::move(closed));
    }
    if (!granted) co_return error::fail(granted.error());
    co_return transport;
}

}  // namespace

namespace {

// Refuses every "connect-request" that comes while the host sets up with
// `busy_with`; ends only when the client fails.
runtime::Task<Result<void>> refuse_others(std::shared_ptr<network::SignalingClient> client, std::string busy_with) {
    for (;;) {
        auto request = co_await ConnectionManager::wait_for_connect_request(client);
        if (!request) co_return error::fail(std::move(request).error());
        // The partner's own request (a viewer waiting for this share) is no news.
        if (request->from == busy_with) continue;
        kConnectionLog.info("Занят подключением {}, отказываем {}", busy_with, log::quote(request->from));
        auto refused = co_await send_refusal(client, request->from, "offer", kBusyReason, request->attempt);
        if (!refused) kConnectionLog.warn("Отказ не ушёл: {}", refused.error().to_string());
    }
}

}  // namespace

runtime::Task<SetUpEnd> ConnectionManager::offer_screen(HostSetUp setup, std::string peer_id,
                                                        std::optional<std::string> attempt,
                                                        runtime::Notifier::Registration since) {
    // The same forms as a viewer's partner number.
    auto number = partner_number(peer_id);
    auto failed = [&setup](AppError e) { return SetUpEnd{error::fail(std::move(e)), false, std::move(setup.injector)}; };
    if (!number) co_return failed(AppError::Connection(fmt::format("Неверный номер партнёра: {}", peer_id)));
    if (!setup.signaling) co_return failed(AppError::Connection("Not connected to signaling"));
    if (since.woken()) co_return failed(cancelled_error());

    std::shared_ptr<network::PeerConnection> opened;
    std::shared_ptr<network::ReceiverControl> receiver;
    std::optional<runtime::WatchReceiver<bool>> asked;
    auto transport = co_await negotiate(setup, *number, attempt, since, opened, receiver, asked);
    const bool password_given = asked && asked->borrow();
    if (!transport) {
        // Left open, the handler would keep the injector for a later password.
        if (receiver) co_await receiver->stop();
        if (opened) co_await opened->close();
        co_return SetUpEnd{error::fail(transport.error()), password_given, std::move(setup.injector)};
    }
    co_return SetUpEnd{HostedLink{*transport, std::move(receiver)}, true, nullptr};
}

runtime::Task<Result<void>> ConnectionManager::stream_to(std::string peer_id, HostedLink link) {
    auto taken_capturer = std::move(capturer);
    auto taken_encoder = std::move(encoder);
    if (!taken_capturer || !taken_encoder) {
        co_await link.receiver->stop();
        co_await link.transport.peer_connection->close();
        co_return error::fail(AppError::Connection(taken_capturer ? "No encoder set" : "No capturer set"));
    }
    kConnectionLog.info("Собеседник авторизован, включаем захват");
    kConnectionLog.info("Захват {}x{} @ {}fps", taken_capturer->width(), taken_capturer->height(), fps);
    auto built = stream::StreamPipeline::create(std::move(taken_capturer), std::move(taken_encoder), fps,
                                                link.transport.capture_backlogged(), link.transport.link_bitrate());
    RemoteSession next;
    next.transport = link.transport;
    next.receiver = std::move(link.receiver);
    next.pipeline_task.emplace(stream::StreamPipeline::start(std::move(built.pipeline)));
    auto session = std::make_shared<runtime::AsyncMutex<RemoteSession>>(std::move(next));
    {
        // The sender knows its session, so that it can end it.
        auto guard = session->try_lock();
        (*guard)->sender_task.emplace(
            runtime::TaskHandle::spawn(send_frames(std::move(built.output), link.transport, live, session)));
    }
    co_await live->replace(session);
    kConnectionLog.info("Streaming started to peer {}", peer_id);
    // A sender that finished before its session was stored could not end it.
    bool over = false;
    {
        auto guard = co_await session->lock();
        over = guard->sender_task && guard->sender_task->is_finished();
    }
    if (over) co_await live->end_if_live(session);
    co_return Result<void>{};
}

runtime::Task<Result<void>> ConnectionManager::start_streaming(std::string peer_id, std::string password_hash,
                                                               std::optional<std::string> attempt) {
    const auto since = step_;
    auto number = partner_number(peer_id);
    if (!number) co_return error::fail(AppError::Connection(fmt::format("Неверный номер партнёра: {}", peer_id)));
    if (!signaling) co_return error::fail(AppError::Connection("Not connected to signaling"));
    if (since.woken()) co_return error::fail(cancelled_error());
    // Taken now: a failed set-up ends them.
    auto taken_capturer = std::move(capturer);
    if (!taken_capturer) co_return error::fail(AppError::Connection("No capturer set"));
    auto taken_encoder = std::move(encoder);
    if (!taken_encoder) co_return error::fail(AppError::Connection("No encoder set"));

    const auto& limits = runtime::timeouts();
    HostSetUp setup{signaling, peer, password_throttle, std::move(injector), std::move(password_hash),
                    limits.partner_reply, limits.password_wait};
    // Nobody else serves requests meanwhile: they are told the host is busy.
    auto set_up = offer_screen(std::move(setup), *number, std::move(attempt), since);
    auto refusing = refuse_others(signaling, *number);
    using namespace boost::asio::experimental::awaitable_operators;
    auto end = co_await (std::move(set_up) || std::move(refusing));
    if (end.index() == 1) co_return error::fail(std::get<1>(std::move(end)).error());
    auto& link = std::get<0>(end).link;
    // An injector the set-up did not get to use stays for the next one.
    if (std::get<0>(end).unused_injector) injector = std::move(std::get<0>(end).unused_injector);
    if (!link) co_return error::fail(link.error());
    capturer = std::move(taken_capturer);
    encoder = std::move(taken_encoder);
    auto streaming = co_await stream_to(std::move(*number), std::move(*link));
    co_return streaming;
}

}  // namespace remote_desktop_core::connection
