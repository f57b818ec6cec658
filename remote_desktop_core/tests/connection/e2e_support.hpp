#pragma once

// Two connection managers driven the way the shell drives them, through the
// in-process relay, plus scripted partners for the failure paths.
#include "connection/auth.hpp"
#include "connection/connection_manager.hpp"
#include "network/signaling_client.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/eventually.hpp"
#include "support/fakes/fake_capturer.hpp"
#include "support/fakes/fake_encoder.hpp"
#include "support/fakes/fake_injector.hpp"
#include "support/relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace remote_desktop_core::test {

using namespace std::chrono_literals;
using connection::ConnectionManager;
using runtime::Task;

inline constexpr auto kHostId = "111-111-111";
inline constexpr auto kViewerId = "222-222-222";
inline constexpr auto kPassword = "secret1";

// Loopback only: one entry without URLs, so no STUN or TURN is used.
inline nlohmann::json loopback_ice_config() { return {{"iceServers", {{{"urls", nlohmann::json::array()}}}}}; }

// Time limits short enough for tests; each test may shorten more.
inline runtime::Timeouts short_timeouts() {
    runtime::Timeouts t;
    t.ice_config = 2s;
    t.ice_gathering = 2s;
    t.data_channel = 3s;
    t.authorization = 5s;
    t.password_wait = 5s;
    t.partner_reply = 10s;
    t.auth_pause_unit = 5ms;
    return t;
}

// One side: the manager behind the shell's lock and the shell's second
// handle of its notifier.
struct Side {
    explicit Side(const std::string& url) : manager(url) {
        auto guard = manager.try_lock();
        cancel = (*guard)->cancel;
    }

    runtime::AsyncMutex<ConnectionManager> manager;
    std::shared_ptr<runtime::Notifier> cancel;

    // The shell's viewing step.
    Task<Result<void>> view(std::string own, std::string partner, std::string password) {
        auto m = co_await manager.lock();
        m->begin_step();
        auto registered = co_await m->connect_signaling(std::move(own));
        if (!registered) co_return error::fail(registered.error());
        co_return co_await m->connect_to_peer(std::move(partner), std::move(password));
    }

    Task<Result<void>> go_online(std::string own) {
        auto m = co_await manager.lock();
        m->begin_step();
        co_return co_await m->connect_signaling(std::move(own));
    }

    // The stand-by listener serving one request: wait outside the lock,
    // then install the capture tools and stream.
    Task<Result<void>> serve_one(std::string hash, std::unique_ptr<capture::Capturer> capturer,
                                 std::unique_ptr<encode::Encoder> encoder,
                                 std::unique_ptr<input::InputInjector> injector) {
        std::shared_ptr<network::SignalingClient> client;
        {
            auto m = co_await manager.lock();
            client = m->signaling;
        }
        auto request = co_await ConnectionManager::wait_for_connect_request(client);
        if (!request) co_return error::fail(request.error());
        auto m = co_await manager.lock();
        m->begin_step();
        m->set_capturer(std::move(capturer));
        m->set_encoder(std::move(encoder));
        if (injector) m->set_injector(std::move(injector));
        co_return co_await m->start_streaming(std::move(request->from), std::move(hash), std::move(request->attempt));
    }

    // The shell's disconnect command: wake first, then lock.
    Task<void> disconnect() {
        cancel->notify_waiters();
        auto m = co_await manager.lock();
        m->begin_step();
        co_await m->disconnect();
    }

    Task<std::optional<runtime::Receiver<stream::VideoFrame>>> take_video() {
        auto m = co_await manager.lock();
        co_return co_await m->take_video_receiver();
    }

    Task<Result<void>> send_input(input::InputEvent e) {
        auto m = co_await manager.lock();
        co_return co_await m->send_input(std::move(e));
    }

    Task<connection::SharedSession> session() {
        auto m = co_await manager.lock();
        co_return m->session();
    }
};

// The result of a spawned step, readable from the test thread.
template <class T>
struct Pending {
    runtime::TaskHandle task;
    std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

    bool done() const {
        std::lock_guard lock(*mutex);
        return result->has_value();
    }
    // Waits for the result at most `limit`.
    std::optional<T> get(std::chrono::milliseconds limit = 10000ms) {
        if (!eventually([&] { return done(); }, limit)) return std::nullopt;
        std::lock_guard lock(*mutex);
        return *result;
    }
};

template <class T>
Pending<T> spawn_step(Task<T> step) {
    Pending<T> p;
    p.task = runtime::TaskHandle::spawn(
        [](Task<T> step, std::shared_ptr<std::optional<T>> out, std::shared_ptr<std::mutex> mutex) -> Task<void> {
            T value = co_await std::move(step);
            std::lock_guard lock(*mutex);
            out->emplace(std::move(value));
        }(std::move(step), p.result, p.mutex));
    return p;
}

// A bare signaling client standing in for a partner that the test scripts.
inline std::shared_ptr<network::SignalingClient> scripted_partner(const std::string& url, const std::string& id) {
    auto client = network::SignalingClient::create(url);
    client->set_session_id(id);
    auto ok = runtime::block_on(client->connect());
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().to_string());
    return client;
}

inline std::string text_of(const Result<void>& r) { return r ? std::string("ok") : r.error().to_string(); }

}  // namespace remote_desktop_core::test
