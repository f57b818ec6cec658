/*
 * Keeps one manager's signaling client, peer settings, devices and live session, and carries out
 * the steps the shell runs under its manager lock. Each step registers a fresh waiter on the
 * shared `cancel` notifier through begin_step, so a wake-up reaches that step's waits.
 * connect_signaling builds or reuses the relay client, then takes the relay's ICE servers when
 * they arrive. The viewer calls send_input, take_video_receiver and start_view, and each of them
 * locks the live session it found. wait_for_connect_request reads the relay without the lock and
 * hands back the next usable request.
 */
#include "connection/connection_manager.hpp"

#include "connection/connection_log.hpp"
#include "connection/identity.hpp"
#include "connection/negotiation.hpp"
#include "connection/partner_number.hpp"
#include "log/log.hpp"
#include "network/ice_server.hpp"
#include "runtime/time.hpp"
#include "stream/view.hpp"
#include "text/plural.hpp"

#include <algorithm>

namespace remote_desktop_core::connection {

// `step_` is initialized from `cancel`, which works only because `cancel` is declared before
// `step_`. The peer starts with the ICE servers from the environment until the relay sends its
// own.
ConnectionManager::ConnectionManager(std::string url)
    : signaling_url(std::move(url)),
      peer(network::IceServer::from_env()),
      cancel(std::make_shared<runtime::Notifier>()),
      step_(cancel->register_waiter()) {}

void ConnectionManager::begin_step() { step_ = cancel->register_waiter(); }

// Each setter ends the old object before the new one is stored.
void ConnectionManager::set_capturer(std::unique_ptr<capture::Capturer> c) {
    capturer.reset();
    capturer = std::move(c);
}

void ConnectionManager::set_encoder(std::unique_ptr<encode::Encoder> e) {
    encoder.reset();
    encoder = std::move(e);
}

void ConnectionManager::set_injector(std::unique_ptr<input::InputInjector> i) {
    injector.reset();
    injector = std::move(i);
}

// For example, 5 becomes 10, 120 becomes 60 and 30 stays 30.
void ConnectionManager::set_fps(std::uint32_t value) { fps = std::clamp<std::uint32_t>(value, 10, 60); }

runtime::Task<Result<void>> ConnectionManager::connect_signaling(std::string own_id, bool keep_trying) {
    // One connection serves the program: the relay delivers to a number's
    // newest registration, so a second one would take stand-by's requests.
    if (signaling && signaling->session_id() == own_id) co_return Result<void>{};
    // A new client replaces the stored one only after this point, so a differing `own_id` always
    // builds a fresh registration.
    auto client = network::SignalingClient::create(signaling_url);
    if (signaling_secret) client->set_registration_proof(identity::registration_proof(own_id, *signaling_secret));
    client->set_session_id(std::move(own_id));
    auto connected = co_await client->connect(keep_trying);
    // In stand-by the unreachable client is still stored, so it keeps reconnecting, and no ICE
    // config is awaited from it.
    if (!connected && keep_trying) {
        kConnectionLog.warn("Сигналинг недоступен ({}), пробуем снова", connected.error().to_string());
        signaling = std::move(client);
        co_return Result<void>{};
    }
    // Without keep_trying the new client is dropped, and `signaling` keeps whatever it held
    // before.
    if (!connected) co_return error::fail(connected.error());

    // If no config comes within the limit, or it cannot be read, the peer keeps its environment
    // servers.
    auto payload = co_await client->wait_for_ice_config(runtime::timeouts().ice_config);
    if (payload) {
        auto servers = network::IceServer::from_json(*payload);
        if (servers) {
            kConnectionLog.info("ICE-конфиг от сигналинга: {} {}", servers->size(),
                                text::russian_plural(servers->size(), "сервер", "сервера", "серверов"));
            peer.set_ice_servers(std::move(*servers));
        } else {
            kConnectionLog.warn("ice-config пришёл нечитаемым, остаёмся на настройках окружения");
        }
    }
    signaling = std::move(client);
    co_return Result<void>{};
}

runtime::Task<void> ConnectionManager::disconnect() {
    // Storing no session ends the current one, if there is one.
    co_await live->replace(nullptr);
    // One that was ending by itself (its partner left) has ended, too.
    co_await live->settled();
    // The wake-up that preceded this disconnect has done its work.
    begin_step();
}

runtime::Task<Result<void>> ConnectionManager::send_input(input::InputEvent event) {
    // A snapshot of the live session. Holding its lock across the send means no two sends on that
    // session overlap.
    auto current = session();
    if (!current) co_return error::fail(AppError::Connection("Нет активной сессии"));
    auto guard = co_await current->lock();
    co_return co_await guard->transport.send_input(std::move(event));
}

runtime::Task<std::optional<runtime::Receiver<stream::VideoFrame>>> ConnectionManager::take_video_receiver() {
    auto current = session();
    if (!current) co_return std::nullopt;
    auto guard = co_await current->lock();
    // The receiver can be taken once. Later calls get nothing, and start_view then finds no
    // receiver either.
    co_return std::exchange(guard->video_rx, std::nullopt);
}

runtime::Task<std::optional<stream::LatestFrame>> ConnectionManager::start_view(
    std::unique_ptr<decode::VideoDecoder> decoder) {
    auto current = session();
    if (!current) co_return std::nullopt;
    auto guard = co_await current->lock();
    if (!guard->video_rx) co_return std::nullopt;
    // The receiver now belongs to the pipeline. The task and the slot are stored with the session,
    // so they last as long as it does.
    auto view = stream::spawn_view_pipeline(std::move(*guard->video_rx), std::move(decoder));
    guard->video_rx.reset();
    guard->view_task.emplace(std::move(view.task));
    guard->latest.emplace(view.latest);
    co_return std::move(view.latest);
}

runtime::Task<Result<ConnectRequest>> ConnectionManager::wait_for_connect_request(
    std::shared_ptr<network::SignalingClient> client) {
    for (;;) {
        // A receive error is the only way out of the loop other than a valid request.
        auto message = co_await client->recv();
        if (!message) co_return error::fail(message.error());
        // Forged messages are dropped without a log line.
        if (network::is_forged(*message)) continue;
        if (message->type == "error") {
            // It answers nothing that waits: waiting for requests goes on.
            kConnectionLog.warn("Сигналинг отказал вне подключения: {}", log::quote(network::reason_of(*message)));
            continue;
        }
        if (message->type != "connect-request") {
            kConnectionLog.debug("Ждём connect-request, пропускаем {}", log::quote(message->type));
            continue;
        }
        if (message->from && is_identity_text(*message->from)) {
            co_return ConnectRequest{std::move(*message->from), attempt_of(*message)};
        }
        // The sender's text is not logged: it is unchecked.
        kConnectionLog.warn("connect-request без отправителя или с нечитаемым номером, пропускаем");
    }
}

}  // namespace remote_desktop_core::connection
