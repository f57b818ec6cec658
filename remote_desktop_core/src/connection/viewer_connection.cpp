// The viewer's side of a connection: ask the host, answer its offer, send
// the password and wait for the verdict.
#include "connection/connection_log.hpp"
#include "connection/connection_manager.hpp"
#include "connection/negotiation.hpp"
#include "connection/partner_number.hpp"
#include "connection/until_cancelled.hpp"
#include "log/log.hpp"
#include "network/auth_gate.hpp"
#include "runtime/time.hpp"
#include "text/wipe.hpp"

#include <fmt/format.h>

namespace remote_desktop_core::connection {

namespace {

// Up to the answer: the host's offer for this attempt, and the answer sent.
// `host_knows` tells whether the host needs no word of a failure (it refused, or
// the server refused the request).
runtime::Task<Result<network::PendingDataChannel>> answer_host(ConnectionManager& manager, const PartnerLine& line,
                                                               const std::string& peer_id, const std::string& attempt,
                                                               runtime::Notifier::Registration since, bool& host_knows) {
    auto client = line.client;
    kConnectionLog.info("Waiting for offer from {}", peer_id);
    ReplyWait wait{"offer", peer_id, attempt, runtime::timeouts().offer_wait, kHostSilentText};
    auto offer = co_await wait_partner_reply(line, std::move(wait), since);
    if (!offer) co_return error::fail(offer.error());
    if (offer->refusal) {
        host_knows = true;
        co_return error::fail(std::move(*offer->refusal));
    }
    auto offer_sdp = sdp_of(offer->message);
    if (!offer_sdp) co_return error::fail(AppError::Connection("No SDP in offer"));

    kConnectionLog.info("Received offer, creating answer");
    auto answered = co_await manager.peer.answer_offer(std::move(*offer_sdp));
    if (!answered) co_return error::fail(answered.error());

    // Built outside the co_await: g++ 12 mishandles the braced literal inside it.
    auto answer_payload = sdp_payload(std::move(answered->sdp), attempt);
    auto answer_sent = co_await client->send_to(peer_id, "answer", std::move(answer_payload));
    if (!answer_sent) {
        co_await answered->pending.peer_connection->close();
        co_return error::fail(answer_sent.error());
    }
    kConnectionLog.info("Answer sent to {}", peer_id);
    co_return std::move(answered->pending);
}

// From the channel on: the password and the verdict.
runtime::Task<Result<RemoteSession>> authorize(network::PendingDataChannel pending, std::string password,
                                               runtime::Notifier::Registration since) {
    const text::WipeOnExit wipe_password(password);
    auto transport = co_await std::move(pending).wait();
    if (!transport) co_return error::fail(transport.error());

    auto receiving = transport->start_receiving(nullptr, nullptr);
    if (!receiving) co_return error::fail(receiving.error());
    auto video_rx = std::move(receiving->video);
    auto watch = std::move(receiving->auth);

    auto auth_sent = co_await transport->send_auth(std::move(password));
    if (!auth_sent) co_return error::fail(auth_sent.error());
    kConnectionLog.info("Пароль отправлен, ждём ответа");

    auto granted = co_await until_cancelled<void>(
        since, network::AuthWatch::wait(std::move(watch), runtime::timeouts().authorization));
    if (!granted) co_return error::fail(granted.error());
    kConnectionLog.info("Доступ подтверждён");

    RemoteSession session;
    session.transport = *transport;
    session.video_rx = std::move(video_rx);
    session.receiver = std::move(receiving->control);
    co_return session;
}

// A host still preparing or waiting stops as soon as it reads this, instead
// of offering to nobody or waiting for a password that will not come.
runtime::Task<void> tell_host_gone(std::shared_ptr<network::SignalingClient> client, std::string peer_id,
                                   std::string attempt) {
    auto told = co_await send_refusal(std::move(client), std::move(peer_id), "answer", kViewerGoneReason,
                                      std::move(attempt));
    if (!told) kConnectionLog.warn("Хост не узнал об отмене: {}", told.error().to_string());
}

// The part of the negotiation that may leave a peer connection behind in `opened`.
runtime::Task<Result<RemoteSession>> negotiate(ConnectionManager& manager, std::string peer_id,
                                               std::string password, runtime::Notifier::Registration since,
                                               std::shared_ptr<network::PeerConnection>& opened) {
    // Moved on or not, a short text keeps its bytes here until wiped.
    const text::WipeOnExit wipe_password(password);
    auto client = manager.signaling;
    // Opened before asking, so nothing the host says is missed.
    const auto line = PartnerLine::open(client, peer_id);
    const auto attempt = new_attempt();
    nlohmann::json request = {{"attempt", attempt}};
    auto sent = co_await client->send_to(peer_id, "connect-request", std::move(request));
    if (!sent) co_return error::fail(sent.error());

    bool host_refused = false;
    auto answered = co_await answer_host(manager, line, peer_id, attempt, since, host_refused);
    if (!answered) {
        if (!host_refused) co_await tell_host_gone(client, peer_id, attempt);
        co_return error::fail(answered.error());
    }
    opened = answered->peer_connection;

    auto session = co_await authorize(std::move(*answered), std::move(password), since);
    // The host's own verdict, or a channel it saw close, it knows of already.
    const bool host_knows = !session && session.error().kind() == AppError::Kind::Auth &&
                            !network::AuthWatch::timed_out(session.error());
    if (!session && !host_knows) co_await tell_host_gone(client, peer_id, attempt);
    co_return session;
}

}  // namespace

runtime::Task<Result<void>> ConnectionManager::connect_to_peer(std::string peer_id, std::string password) {
    const text::WipeOnExit wipe_password(password);
    const auto since = step_;
    auto number = partner_number(peer_id);
    if (!number) co_return error::fail(AppError::Connection(fmt::format("Неверный номер партнёра: {}", peer_id)));
    if (!signaling) co_return error::fail(AppError::Connection("Not connected to signaling"));
    // Nothing is sent for a step that was cancelled before it got here.
    if (since.woken()) co_return error::fail(cancelled_error());

    std::shared_ptr<network::PeerConnection> opened;
    auto result = co_await negotiate(*this, *number, std::move(password), since, opened);
    if (!result) {
        // Left open, the link would outlive the failed attempt.
        if (opened) co_await opened->close();
        co_return error::fail(result.error());
    }
    co_await live->replace(std::make_shared<runtime::AsyncMutex<RemoteSession>>(std::move(*result)));
    kConnectionLog.info("Connected to peer {}", *number);
    co_return Result<void>{};
}

}  // namespace remote_desktop_core::connection
