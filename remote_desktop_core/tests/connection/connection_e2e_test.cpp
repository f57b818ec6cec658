// Two managers through the relay with a real data channel (in a private
// network namespace, see netns_main.cpp) and fakes behind the capture and
// input interfaces.
#include "e2e_support.hpp"

#include "log/test_sink.hpp"
#include "network/webrtc_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace remote_desktop_core::test {
namespace {

using input::InputEvent;
using log::Level;

class ConnectionE2e : public ::testing::Test {
protected:
    ConnectionE2e() : timeouts_(short_timeouts()), relay_(relay_config()), host_(relay_.url()), viewer_(relay_.url()) {
        static const std::string hash = *connection::auth::hash_password(kPassword);
        hash_ = hash;
    }

    static TestRelay::Config relay_config() {
        TestRelay::Config c;
        c.ice_config = loopback_ice_config();
        return c;
    }

    // Host online with fresh fakes; the listener serves one request.
    Pending<Result<void>> host_in_stand_by() {
        auto online = runtime::block_on(host_.go_online(kHostId));
        EXPECT_TRUE(online.has_value()) << text_of(online);
        return serve();
    }

    Pending<Result<void>> serve() {
        auto capturer = std::make_unique<FakeCapturer>(64, 48);
        auto encoder = std::make_unique<FakeEncoder>();
        auto injector = std::make_unique<RecordingInjector>();
        capturer_stats_ = capturer->stats();
        encoder_stats_ = encoder->stats();
        injected_ = injector->record();
        return spawn_step(host_.serve_one(hash_, std::move(capturer), std::move(encoder), std::move(injector)));
    }

    log::TestSink sink_;
    runtime::ScopedTimeouts timeouts_;
    TestRelay relay_;
    Side host_;
    Side viewer_;
    std::string hash_;
    std::shared_ptr<FakeCapturer::Stats> capturer_stats_;
    std::shared_ptr<FakeEncoder::Stats> encoder_stats_;
    std::shared_ptr<RecordingInjector::Record> injected_;
};

// The FakeEncoder's data: the capture timestamp's eight bytes.
std::vector<std::uint8_t> fake_data(std::uint64_t timestamp) {
    std::vector<std::uint8_t> d;
    for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
    return d;
}

TEST_F(ConnectionE2e, AViewerWatchesAndControlsAHostInStandBy) {
    auto hosting = host_in_stand_by();
    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    auto hosted = hosting.get();
    ASSERT_TRUE(hosted.has_value());
    ASSERT_TRUE(hosted->has_value()) << text_of(*hosted);

    for (const char* line : {"Waiting for offer from 111-111-111", "Received offer, creating answer",
                             "Answer sent to 111-111-111", "Пароль отправлен, ждём ответа", "Доступ подтверждён",
                             "Connected to peer 111-111-111", "Created WebRTC offer, sending to peer 222-222-222",
                             "Waiting for answer from 222-222-222", "Received answer, setting remote description",
                             "Ждём пароль от 222-222-222", "Собеседник авторизован, включаем захват",
                             "Захват 64x48 @ 30fps", "Streaming started to peer 222-222-222"}) {
        EXPECT_EQ(sink_.count(line), 1u) << line;
    }

    // Video: byte-identical, in order, with timestamps and key-frame flags.
    auto rx = runtime::block_on(viewer_.take_video());
    ASSERT_TRUE(rx.has_value());
    std::uint64_t last = 0;
    for (int i = 0; i < 30; ++i) {
        auto frame = runtime::block_on(runtime::with_timeout(3s, rx->recv()));
        ASSERT_TRUE(frame.has_value() && frame->has_value()) << "frame " << i;
        const auto& f = **frame;
        EXPECT_GT(f.timestamp, last);
        if (last != 0) {
            EXPECT_EQ(f.timestamp, last + 1) << "a frame was lost";
        }
        EXPECT_EQ(f.data, fake_data(f.timestamp));
        EXPECT_EQ(f.is_keyframe, f.timestamp == 1);
        last = f.timestamp;
    }

    // Input: reaches the host's injector, in order.
    const std::vector<InputEvent> events = {
        InputEvent{InputEvent::MouseMove{10, 20}},
        InputEvent{InputEvent::KeyDown{"a", input::Modifiers{true, false, false, false}}},
        InputEvent{InputEvent::MouseWheel{-3}},
    };
    for (const auto& e : events) {
        auto sent = runtime::block_on(viewer_.send_input(e));
        ASSERT_TRUE(sent.has_value()) << text_of(sent);
    }
    ASSERT_TRUE(eventually([&] { return injected_->snapshot().size() >= events.size(); }));
    EXPECT_EQ(injected_->snapshot(), events);

    // The viewer leaves: the host's channel closes.
    auto host_session = runtime::block_on(host_.session());
    ASSERT_TRUE(host_session);
    auto host_channel = runtime::block_on(host_session->lock())->transport.data_channel;
    runtime::block_on(viewer_.disconnect());
    EXPECT_TRUE(eventually([&] { return !host_channel->is_open(); }));
    EXPECT_EQ(sink_.count("Session disconnected"), 1u);

    // The host ends its side: the pipeline's capturer and encoder are destroyed.
    runtime::block_on(host_.disconnect());
    EXPECT_TRUE(eventually([&] { return capturer_stats_->destroyed && encoder_stats_->destroyed; }));
    EXPECT_FALSE(runtime::block_on(host_.session()));
    EXPECT_EQ(sink_.count("Session disconnected"), 2u);
}

TEST_F(ConnectionE2e, TheHostsDisconnectClosesTheViewersChannelAndQueue) {
    auto hosting = host_in_stand_by();
    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    ASSERT_TRUE(hosting.get().has_value());
    auto rx = runtime::block_on(viewer_.take_video());
    ASSERT_TRUE(rx.has_value());
    auto viewer_session = runtime::block_on(viewer_.session());
    auto viewer_channel = runtime::block_on(viewer_session->lock())->transport.data_channel;

    runtime::block_on(host_.disconnect());
    EXPECT_TRUE(eventually([&] { return !viewer_channel->is_open(); }));
    EXPECT_TRUE(eventually([&] { return capturer_stats_->destroyed && encoder_stats_->destroyed; }));
    // The queue drains and then ends.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        auto frame = runtime::block_on(runtime::with_timeout(3s, rx->recv()));
        ASSERT_TRUE(frame.has_value()) << "the video queue did not end";
        ended = !frame->has_value();
    }
    EXPECT_TRUE(ended);
}

TEST_F(ConnectionE2e, AWrongPasswordIsRefusedAndTheViewersCloseEndsTheHostsAttempt) {
    auto hosting = host_in_stand_by();
    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, "wrong-password"));
    ASSERT_FALSE(viewed.has_value());
    EXPECT_EQ(viewed.error().to_string(), "Ошибка авторизации: Неверный пароль");
    EXPECT_FALSE(runtime::block_on(viewer_.session()));

    // The viewer closes the connection it made, so the host stops waiting
    // for a password instead of holding its manager lock.
    auto hosted = hosting.get(5000ms);
    ASSERT_TRUE(hosted.has_value()) << "the host kept waiting after the viewer closed";
    EXPECT_EQ(text_of(*hosted), "Ошибка авторизации: Соединение закрыто до авторизации");
    EXPECT_EQ(capturer_stats_->captures.load(), 0u);
    EXPECT_FALSE(runtime::block_on(host_.session()));
}

// A raw viewer sends five wrong passwords on one channel.
TEST_F(ConnectionE2e, FiveWrongPasswordsLockTheGate) {
    auto hosting = host_in_stand_by();
    auto partner = scripted_partner(relay_.url(), kViewerId);
    ASSERT_TRUE(runtime::block_on(partner->send_to(kHostId, "connect-request", nlohmann::json::object())));
    auto offer = runtime::block_on(partner->wait_for_message("offer", kHostId));
    ASSERT_TRUE(offer.has_value()) << offer.error().to_string();
    network::WebRtcPeer peer({network::IceServer{{}, std::nullopt, std::nullopt}});
    auto answered = runtime::block_on(peer.answer_offer((*offer->payload)["sdp"].get<std::string>()));
    ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
    ASSERT_TRUE(runtime::block_on(partner->send_to(kHostId, "answer", nlohmann::json{{"sdp", answered->first}})));
    auto transport = runtime::block_on(std::move(answered->second).wait());
    ASSERT_TRUE(transport.has_value()) << transport.error().to_string();
    auto receiving = transport->start_receiving(nullptr, nullptr);
    ASSERT_TRUE(receiving.has_value());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime::block_on(transport->send_auth("wrong" + std::to_string(i))));

    auto hosted = hosting.get();
    ASSERT_TRUE(hosted.has_value());
    EXPECT_EQ(text_of(*hosted), "Ошибка авторизации: Слишком много попыток, соединение закрыто");
    EXPECT_EQ(capturer_stats_->captures.load(), 0u);
    EXPECT_TRUE(eventually([&] { return capturer_stats_->destroyed && encoder_stats_->destroyed; }));
    // The failed attempt's connection is closed, so the raw viewer's channel ends.
    EXPECT_TRUE(eventually([&] { return !transport->data_channel->is_open(); }));
    EXPECT_FALSE(runtime::block_on(host_.session()));
}

// The host's throttle outlives the connection: after five wrong passwords
// even the owner's right one is refused until the lock-out is over, and then
// the owner gets in.
TEST_F(ConnectionE2e, ALockOutOutlivesTheConnectionAndThenLetsTheOwnerIn) {
    runtime::Timeouts t = short_timeouts();
    t.password_lockout = 3s;
    runtime::ScopedTimeouts lockout(t);
    auto hosting = host_in_stand_by();
    auto guesser = scripted_partner(relay_.url(), "333-333-333");
    ASSERT_TRUE(runtime::block_on(guesser->send_to(kHostId, "connect-request", nlohmann::json::object())));
    auto offer = runtime::block_on(guesser->wait_for_message("offer", kHostId));
    ASSERT_TRUE(offer.has_value()) << offer.error().to_string();
    network::WebRtcPeer peer({network::IceServer{{}, std::nullopt, std::nullopt}});
    auto answered = runtime::block_on(peer.answer_offer((*offer->payload)["sdp"].get<std::string>()));
    ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
    ASSERT_TRUE(runtime::block_on(guesser->send_to(kHostId, "answer", nlohmann::json{{"sdp", answered->first}})));
    auto transport = runtime::block_on(std::move(answered->second).wait());
    ASSERT_TRUE(transport.has_value()) << transport.error().to_string();
    auto receiving = transport->start_receiving(nullptr, nullptr);
    ASSERT_TRUE(receiving.has_value());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime::block_on(transport->send_auth("wrong" + std::to_string(i))));
    auto guessed = hosting.get();
    ASSERT_TRUE(guessed.has_value());
    EXPECT_EQ(text_of(*guessed), "Ошибка авторизации: Слишком много попыток, соединение закрыто");
    const auto locked_at = std::chrono::steady_clock::now();
    EXPECT_EQ(sink_.count("Слишком много неверных паролей: вход закрыт на 3 с"), 1u);

    auto refused_hosting = serve();
    auto refused = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Ошибка авторизации: Слишком много попыток, соединение закрыто");
    ASSERT_TRUE(refused_hosting.get().has_value());
    EXPECT_EQ(sink_.count("Пароль принят"), 0u);

    std::this_thread::sleep_until(locked_at + runtime::timeouts().password_lockout);
    auto owner_hosting = serve();
    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    auto hosted = owner_hosting.get();
    ASSERT_TRUE(hosted.has_value());
    EXPECT_EQ(text_of(*hosted), "ok");
    EXPECT_EQ(sink_.count("Пароль принят"), 1u);
    runtime::block_on(host_.disconnect());
    runtime::block_on(viewer_.disconnect());
}

TEST_F(ConnectionE2e, ACancelEndsTheViewersOfferWait) {
    auto silent_host = scripted_partner(relay_.url(), kHostId);
    auto viewing = spawn_step(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(eventually([&] { return sink_.count("Waiting for offer from 111-111-111") == 1; }));
    const auto started = std::chrono::steady_clock::now();
    runtime::block_on(viewer_.disconnect());
    auto viewed = viewing.get(2000ms);
    ASSERT_TRUE(viewed.has_value());
    EXPECT_EQ(text_of(*viewed), "Connection error: Подключение отменено");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(ConnectionE2e, ACancelEndsTheHostsAnswerWaitAndLeavesOnlyTheInjector) {
    auto hosting = host_in_stand_by();
    auto silent_viewer = scripted_partner(relay_.url(), kViewerId);
    ASSERT_TRUE(runtime::block_on(silent_viewer->send_to(kHostId, "connect-request", nlohmann::json::object())));
    ASSERT_TRUE(eventually([&] { return sink_.count("Waiting for answer from 222-222-222") == 1; }));
    runtime::block_on(host_.disconnect());
    auto hosted = hosting.get(2000ms);
    ASSERT_TRUE(hosted.has_value());
    EXPECT_EQ(text_of(*hosted), "Connection error: Подключение отменено");
    EXPECT_TRUE(eventually([&] { return capturer_stats_->destroyed && encoder_stats_->destroyed; }));
    auto m = runtime::block_on(host_.manager.lock());
    EXPECT_FALSE(m->capturer);
    EXPECT_FALSE(m->encoder);
    EXPECT_TRUE(m->injector);
}

// A cancel during a step's wait that cannot be cut short is remembered for
// that step: its next cancellable wait ends at once, and nothing is sent.
TEST_F(ConnectionE2e, ACancelEarlierInTheStepEndsItsLaterWaitsAtOnce) {
    auto silent_host = scripted_partner(relay_.url(), kHostId);
    {
        auto m = runtime::block_on(viewer_.manager.lock());
        m->begin_step();
        ASSERT_TRUE(runtime::block_on(m->connect_signaling(kViewerId)));
        viewer_.cancel->notify_waiters();
        auto r = runtime::block_on(m->connect_to_peer(kHostId, kPassword));
        EXPECT_EQ(text_of(r), "Connection error: Подключение отменено");
    }
    EXPECT_EQ(sink_.count("Waiting for offer from 111-111-111"), 0u);
    // The next step is not affected: it reaches the offer wait.
    auto viewing = spawn_step(viewer_.view(kViewerId, kHostId, kPassword));
    EXPECT_TRUE(eventually([&] { return sink_.count("Waiting for offer from 111-111-111") == 1; }));
    runtime::block_on(viewer_.disconnect());
    ASSERT_TRUE(viewing.get(2000ms).has_value());
}

// The scripted host offers but never applies the answer.
TEST_F(ConnectionE2e, TheViewerGivesUpWhenNoDataChannelComes) {
    runtime::Timeouts t = short_timeouts();
    t.data_channel = 500ms;
    runtime::ScopedTimeouts shorter(t);
    auto host = scripted_partner(relay_.url(), kHostId);
    auto viewing = spawn_step(viewer_.view(kViewerId, kHostId, kPassword));
    auto request = runtime::block_on(host->wait_for_any("connect-request"));
    ASSERT_TRUE(request.has_value());
    network::WebRtcPeer peer({network::IceServer{{}, std::nullopt, std::nullopt}});
    auto offer = runtime::block_on(peer.create_offer());
    ASSERT_TRUE(offer.has_value()) << offer.error().to_string();
    ASSERT_TRUE(runtime::block_on(host->send_to(kViewerId, "offer", nlohmann::json{{"sdp", offer->second}})));
    auto viewed = viewing.get();
    ASSERT_TRUE(viewed.has_value());
    EXPECT_EQ(text_of(*viewed), "Network error: Timeout waiting for data channel");
}

TEST_F(ConnectionE2e, ASignalingErrorEndsEitherSidesWait) {
    const std::string error = R"({"type":"error","from":null,"to":null,"payload":{"reason":"busy"}})";
    {
        auto silent_host = scripted_partner(relay_.url(), kHostId);
        auto viewing = spawn_step(viewer_.view(kViewerId, kHostId, kPassword));
        ASSERT_TRUE(eventually([&] { return sink_.count("Waiting for offer from 111-111-111") == 1; }));
        auto connection = relay_->registered(kViewerId);
        ASSERT_TRUE(connection);
        relay_->send_text(*connection, error);
        auto viewed = viewing.get();
        ASSERT_TRUE(viewed.has_value());
        EXPECT_EQ(text_of(*viewed), "Network error: Сигналинг отказал: busy");
    }
    {
        auto hosting = host_in_stand_by();
        auto silent_viewer = scripted_partner(relay_.url(), "333-333-333");
        ASSERT_TRUE(runtime::block_on(silent_viewer->send_to(kHostId, "connect-request", nlohmann::json::object())));
        ASSERT_TRUE(eventually([&] { return sink_.count("Waiting for answer from 333-333-333") == 1; }));
        auto connection = relay_->registered(kHostId);
        ASSERT_TRUE(connection);
        relay_->send_text(*connection, error);
        auto hosted = hosting.get();
        ASSERT_TRUE(hosted.has_value());
        EXPECT_EQ(text_of(*hosted), "Network error: Сигналинг отказал: busy");
    }
}

TEST_F(ConnectionE2e, APartnerThatNeverRepliesIsGivenUpOn) {
    runtime::Timeouts t = short_timeouts();
    t.partner_reply = 300ms;
    runtime::ScopedTimeouts shorter(t);
    {
        auto silent_host = scripted_partner(relay_.url(), kHostId);
        auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
        EXPECT_EQ(text_of(viewed), "Connection error: Партнёр не ответил за 60 с");
    }
    auto hosting = host_in_stand_by();
    auto silent_viewer = scripted_partner(relay_.url(), "333-333-333");
    ASSERT_TRUE(runtime::block_on(silent_viewer->send_to(kHostId, "connect-request", nlohmann::json::object())));
    auto hosted = hosting.get();
    ASSERT_TRUE(hosted.has_value());
    EXPECT_EQ(text_of(*hosted), "Connection error: Партнёр не ответил за 60 с");
}

// The host serves a second viewer while the first is live: the first
// session is torn down (its pipeline ends, its viewer's channel closes).
TEST_F(ConnectionE2e, ASecondRequestTearsDownTheLiveSession) {
    auto hosting = host_in_stand_by();
    ASSERT_TRUE(runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword)));
    ASSERT_TRUE(hosting.get().has_value());
    auto first_capturer = capturer_stats_;
    auto first_viewer_session = runtime::block_on(viewer_.session());
    auto first_channel = runtime::block_on(first_viewer_session->lock())->transport.data_channel;

    auto second_hosting = serve();
    Side second_viewer(relay_.url());
    auto second = runtime::block_on(second_viewer.view("333-333-333", kHostId, kPassword));
    ASSERT_TRUE(second.has_value()) << text_of(second);
    auto hosted = second_hosting.get();
    ASSERT_TRUE(hosted.has_value());
    EXPECT_EQ(text_of(*hosted), "ok");
    EXPECT_TRUE(eventually([&] { return first_capturer->destroyed.load(); }));
    EXPECT_TRUE(eventually([&] { return !first_channel->is_open(); }));
    EXPECT_FALSE(capturer_stats_->destroyed);

    runtime::block_on(second_viewer.disconnect());
    runtime::block_on(host_.disconnect());
    runtime::block_on(viewer_.disconnect());
}

}  // namespace
}  // namespace remote_desktop_core::test
