/*
 * Builds the WebRTC peer connections for both sides of a session. The host makes a connection
 * together with its own data channel and an offer. The viewer applies that offer and answers it,
 * then receives the channel the host announces. Both paths set the local description and then wait
 * a bounded time for ICE gathering, so the SDP text they return carries the candidates found so
 * far. On the viewer side a spawned task moves the first announced channel into a oneshot sender
 * kept in a shared slot, and PendingDataChannel::wait takes it from the matching receiver and
 * waits for it to open.
 */
#include "network/webrtc_peer.hpp"

#include "log/log.hpp"
#include "network/webrtc_log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace remote_desktop_core::network {
namespace {

// The label the host gives its data channel; the viewer only logs the label of the channel it
// receives and does not check it.
constexpr const char* kChannelLabel = "remote-desktop";

using ChannelHandle = std::shared_ptr<DataChannel>;
using HandOverSlot = runtime::AsyncMutex<std::optional<runtime::OneshotSender<ChannelHandle>>>;

// One stack entry per server, in the same order; an empty list gives an empty one.
std::vector<WebRtcIceServer> stack_servers(const std::vector<IceServer>& servers) {
    std::vector<WebRtcIceServer> out;
    out.reserve(servers.size());
    for (const auto& server : servers) out.push_back(IceServer::to_webrtc(server));
    return out;
}

// Turns the string error of PeerConnection::create into a network error that names what failed.
Result<std::shared_ptr<PeerConnection>> make_connection(const std::vector<IceServer>& servers) {
    auto connection = PeerConnection::create(stack_servers(servers));
    if (!connection) return error::fail(AppError::Network("Failed to create peer connection: " + connection.error()));
    return std::move(*connection);
}

// Hands the announced channel over (the connection closes any further one).
runtime::Task<void> hand_off_channels(runtime::Receiver<ChannelHandle> announced, std::shared_ptr<HandOverSlot> slot) {
    // Runs until the announcing side closes, when recv gives none.
    while (true) {
        auto channel = co_await announced.recv();
        if (!channel) break;
        kWebRtcLog.info("Received data channel: {}", log::quote((*channel)->label()));
        auto guard = co_await slot->lock();
        // std::exchange leaves the slot empty, so only the first channel finds a sender; any later
        // channel is logged and released here without being handed over.
        auto sender = std::exchange(*guard, std::nullopt);
        if (sender) sender->send(std::move(*channel));
    }
}

}  // namespace

namespace {

// Whether the local description already offers one of this side's addresses.
bool has_own_candidate(const PeerConnection& peer_connection) {
    // A " typ host" candidate line is an address of this machine itself rather than one learned
    // from a STUN or TURN server; with no local description yet, the answer is false.
    const auto text = peer_connection.local_description();
    return text && text->find(" typ host") != std::string::npos;
}

// True once gathering is complete, false when `limit` passed first.
runtime::Task<bool> gathering_complete_within(std::shared_ptr<PeerConnection> peer_connection,
                                              runtime::Duration limit) {
    // The waiter is registered before the flag is checked, so a completion that lands between the
    // two still wakes this waiter instead of being missed.
    auto registration = peer_connection->ice_gathering_done().register_waiter();
    if (peer_connection->ice_gathering_complete()) co_return true;
    const bool completed = co_await runtime::with_timeout(limit, registration.wait());
    co_return completed;
}

}  // namespace

// The wait is bounded by what gathering can still add: with this side's own
// addresses in, servers that have not answered get a short while only.
runtime::Task<void> wait_ice_gathering(std::shared_ptr<PeerConnection> peer_connection) {
    const auto& limits = runtime::timeouts();
    // The first wait is the server-answer limit, capped at the whole gathering limit so the second
    // wait below cannot go negative: with 2 s and 5 s, for example, it waits 2 s first and at most
    // 3 s more.
    const auto servers_wait = std::min(limits.ice_server_answer, limits.ice_gathering);
    const bool completed = co_await gathering_complete_within(peer_connection, servers_wait);
    if (completed) co_return;
    // The first wait ran out but the SDP already has a host candidate, so it goes out now without
    // the slow servers' candidates.
    if (has_own_candidate(*peer_connection)) {
        kWebRtcLog.info("Серверы STUN/TURN не ответили за {} мс, отправляем SDP с адресами этой стороны",
                        std::chrono::duration_cast<std::chrono::milliseconds>(servers_wait).count());
        co_return;
    }
    // Otherwise waits only the rest of the gathering limit, so the total never exceeds it; if this
    // also runs out, the SDP is used as it is.
    const bool later = co_await gathering_complete_within(peer_connection, limits.ice_gathering - servers_wait);
    if (!later) kWebRtcLog.warn("Сбор ICE не завершился за 5 с, отправляем SDP как есть");
}

runtime::Task<Result<WebRtcSession>> WebRtcPeer::create_connection() const {
    auto connection = make_connection(ice_servers);
    if (!connection) co_return error::fail(connection.error());
    // The channel is created before any offer, so the offer made from this connection includes it.
    auto channel = (*connection)->create_data_channel(kChannelLabel);
    if (!channel) co_return error::fail(AppError::Network("Failed to create data channel: " + channel.error()));
    kWebRtcLog.info("WebRTC data channel created: {}", (*channel)->label());
    co_return WebRtcSession{std::move(*connection), std::move(*channel)};
}

runtime::Task<Result<CreatedOffer>> WebRtcPeer::create_offer() const {
    auto session = co_await create_connection();
    if (!session) co_return error::fail(session.error());
    auto connection = session->peer_connection;
    auto offer = co_await connection->create_offer();
    if (!offer) co_return error::fail(AppError::Network("Failed to create offer: " + offer.error()));
    // Gathering follows the local description, so the wait comes after it, and the text is read
    // only after the wait so that it holds the gathered candidates.
    auto local = co_await connection->set_local_description(std::move(*offer));
    if (!local) co_return error::fail(AppError::Network("Failed to set local description: " + local.error()));
    co_await wait_ice_gathering(connection);
    auto text = connection->local_description();
    if (!text) co_return error::fail(AppError::Network("No local description"));
    co_return CreatedOffer{std::move(*session), std::move(*text)};
}

runtime::Task<Result<AnsweredOffer>> WebRtcPeer::answer_offer(std::string offer_sdp) const {
    auto connection = make_connection(ice_servers);
    if (!connection) co_return error::fail(connection.error());
    auto pc = std::move(*connection);

    auto [tx, rx] = runtime::oneshot<ChannelHandle>();
    // The sender sits in a shared, mutex-guarded slot that the spawned task can empty once; the
    // receiver goes back to the caller in PendingDataChannel.
    auto slot = std::make_shared<HandOverSlot>(std::optional<runtime::OneshotSender<ChannelHandle>>(std::move(tx)));
    // Set before the offer is applied, so no announced channel is missed.
    auto announced = pc->take_announced_channels();
    if (announced) runtime::TaskHandle::spawn(hand_off_channels(std::move(*announced), slot));

    auto offer = SessionDescription::parse(SdpType::Offer, offer_sdp);
    // A malformed offer fails here, before any remote description is set.
    if (!offer) co_return error::fail(AppError::Network("Invalid offer SDP: " + offer.error()));
    auto remote = co_await pc->set_remote_description(std::move(*offer));
    if (!remote) co_return error::fail(AppError::Network("Failed to set remote description: " + remote.error()));
    auto answer = co_await pc->create_answer();
    if (!answer) co_return error::fail(AppError::Network("Failed to create answer: " + answer.error()));
    auto local = co_await pc->set_local_description(std::move(*answer));
    if (!local) co_return error::fail(AppError::Network("Failed to set local description: " + local.error()));
    co_await wait_ice_gathering(pc);
    auto text = pc->local_description();
    if (!text) co_return error::fail(AppError::Network("No local description"));
    // The channel can arrive only after the host has this answer, so the waiting is left to
    // PendingDataChannel::wait.
    co_return AnsweredOffer{std::move(*text), PendingDataChannel{std::move(pc), std::move(rx)}};
}

runtime::Task<Result<WebRtcSession>> PendingDataChannel::wait() && {
    // Both members are moved into locals, so the coroutine owns the connection and the receiver
    // for its whole run.
    auto connection = std::move(peer_connection);
    auto receiver = std::move(channel_rx);
    // The announcement and the opening each get the full data-channel limit, so in total this can
    // take up to twice that limit.
    auto channel = co_await runtime::with_timeout(runtime::timeouts().data_channel, receiver.wait());
    if (!channel) co_return error::fail(AppError::Network("Timeout waiting for data channel"));
    // An empty outer value is the timeout; an empty inner one means the sender went away without
    // sending.
    if (!*channel) co_return error::fail(AppError::Network("Data channel sender dropped"));
    // Announced is not yet open: a send before then would fail.
    auto announced = std::move(**channel);
    auto opened = co_await runtime::with_timeout(runtime::timeouts().data_channel, announced->wait_open());
    // is_open is checked as well, so a wait that ends without an open channel is also reported as
    // a failure.
    if (!opened || !announced->is_open()) co_return error::fail(AppError::Network("Timeout waiting for data channel"));
    co_return WebRtcSession{std::move(connection), std::move(announced)};
}

}  // namespace remote_desktop_core::network
