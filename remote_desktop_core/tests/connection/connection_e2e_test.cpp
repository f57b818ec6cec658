// Two managers through the relay with a real data channel (in a private
// network namespace, see netns_main.cpp) and fakes behind the capture and
// input interfaces.
#include "e2e_support.hpp"
#include "platform/wall_clock.hpp"

#include "decode/openh264_decoder.hpp"
#include "stream/screen_encoder.hpp"
#include "log/test_sink.hpp"
#include "netns.hpp"
#include "network/webrtc_peer.hpp"
#include "stream/view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace remote_desktop_core::test {
namespace {

using input::InputEvent;
using log::Level;

// short_timeouts() with what one case shortens or lengthens further.
runtime::Timeouts short_timeouts_with(const std::function<void(runtime::Timeouts&)>& change) {
    runtime::Timeouts t = short_timeouts();
    change(t);
    return t;
}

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
        auto injector = std::make_unique<FakeInjector>();
        capturer_stats_ = capturer->stats();
        encoder_stats_ = encoder->stats();
        injected_ = injector->record();
        return spawn_step(host_.serve_one(hash_, std::move(capturer), std::move(encoder), std::move(injector)));
    }

    // The same with the real H.264 encoder over `capturer`.
    Pending<Result<void>> serve_real(std::unique_ptr<capture::Capturer> capturer) {
        auto encoder = stream::ScreenEncoder::create(capturer->width(), capturer->height(), 2'000'000);
        EXPECT_TRUE(encoder.has_value());
        capturer_stats_.reset();
        return spawn_step(host_.serve_one(hash_, std::move(capturer),
                                          std::make_unique<stream::ScreenEncoder>(std::move(*encoder)), nullptr));
    }

    // A raw viewer `id` that answers the host's offer itself and sends five
    // wrong passwords on one channel; `raw` keeps its side alive.
    struct RawGuesser {
        std::shared_ptr<network::SignalingClient> partner;
        network::WebRtcPeer peer{{network::IceServer{{}, std::nullopt, std::nullopt}}};
        std::optional<network::WebRtcSession> transport;
        std::optional<network::Receiving> receiving;
    };

    // The viewer's and the host's steps of one set-up both end in success.
    static void check_both_ok(Pending<Result<void>>& viewing, Pending<Result<void>>& hosting) {
        auto viewed = viewing.get();
        ASSERT_TRUE(viewed.has_value());
        EXPECT_EQ(text_of(*viewed), "ok");
        auto hosted = hosting.get();
        ASSERT_TRUE(hosted.has_value());
        EXPECT_EQ(text_of(*hosted), "ok");
    }

    // The viewer ends its side, then the host.
    void disconnect_both() {
        runtime::block_on(viewer_.disconnect());
        runtime::block_on(host_.disconnect());
    }

    // A raw viewer `partner` asks with `attempt` (an empty object for none),
    // answers the host's offer with the same attempt and closes its side at
    // once: the host's channel never opens.
    static void answer_and_close(network::SignalingClient& partner, const nlohmann::json& attempt) {
        ASSERT_TRUE(runtime::block_on(partner.send_to(kHostId, "connect-request", attempt)));
        auto offer = runtime::block_on(partner.wait_for_message("offer", kHostId));
        ASSERT_TRUE(offer.has_value()) << offer.error().to_string();
        network::WebRtcPeer peer({network::IceServer{{}, std::nullopt, std::nullopt}});
        auto answered = runtime::block_on(peer.answer_offer((*offer->payload)["sdp"].get<std::string>()));
        ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
        runtime::block_on(answered->pending.peer_connection->close());
        nlohmann::json answer = attempt;
        answer["sdp"] = answered->sdp;
        ASSERT_TRUE(runtime::block_on(partner.send_to(kHostId, "answer", answer)));
    }

    void guess_five_times(const std::string& id, RawGuesser& raw) {
        raw.partner = scripted_partner(relay_.url(), id);
        ASSERT_TRUE(runtime::block_on(raw.partner->send_to(kHostId, "connect-request", nlohmann::json::object())));
        auto offer = runtime::block_on(raw.partner->wait_for_message("offer", kHostId));
        ASSERT_TRUE(offer.has_value()) << offer.error().to_string();
        auto answered = runtime::block_on(raw.peer.answer_offer((*offer->payload)["sdp"].get<std::string>()));
        ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
        ASSERT_TRUE(
            runtime::block_on(raw.partner->send_to(kHostId, "answer", nlohmann::json{{"sdp", answered->sdp}})));
        auto transport = runtime::block_on(std::move(answered->pending).wait());
        ASSERT_TRUE(transport.has_value()) << transport.error().to_string();
        raw.transport = *transport;
        auto receiving = raw.transport->start_receiving(nullptr, nullptr);
        ASSERT_TRUE(receiving.has_value());
        raw.receiving = std::move(*receiving);
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(runtime::block_on(raw.transport->send_auth("wrong" + std::to_string(i))));
        }
    }

    log::TestSink sink_;
    runtime::ScopedTimeouts timeouts_;
    TestRelay relay_;
    Side host_;
    Side viewer_;
    std::string hash_;
    std::shared_ptr<FakeCapturer::Stats> capturer_stats_;
    std::shared_ptr<FakeEncoder::Stats> encoder_stats_;
    std::shared_ptr<FakeInjector::Record> injected_;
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
    ASSERT_TRUE(eventually([&] { return injected_->applied() >= events.size(); }));
    EXPECT_EQ(injected_->snapshot(), events);

    // The viewer leaves: the host's channel closes and its session ends with it.
    auto host_session = runtime::block_on(host_.session());
    ASSERT_TRUE(host_session);
    auto host_channel = runtime::block_on(host_session->lock())->transport.data_channel;
    runtime::block_on(viewer_.disconnect());
    EXPECT_TRUE(eventually([&] { return !host_channel->is_open(); }));
    EXPECT_TRUE(eventually([&] { return sink_.count("Session disconnected") == 2u; }));

    // The host's own disconnect finds nothing left: the pipeline's capturer
    // and encoder are destroyed, and no second end is told.
    runtime::block_on(host_.disconnect());
    EXPECT_TRUE(eventually([&] { return capturer_stats_->destroyed && encoder_stats_->destroyed; }));
    EXPECT_FALSE(runtime::block_on(host_.session()));
    EXPECT_EQ(sink_.count("Session disconnected"), 2u);
}

// An ordinary connect, watch and disconnect, whichever side ends it, logs
// no ERROR line: aborting a task's wait is a cancel, not a fault.
TEST_F(ConnectionE2e, AnOrdinaryConnectWatchDisconnectCycleLogsNoError) {
    ASSERT_TRUE(runtime::block_on(host_.go_online(kHostId)));
    for (const bool host_ends : {true, false}) {
        SCOPED_TRACE(host_ends ? "the host ends it" : "the viewer ends it");
        sink_.clear();
        auto hosting = serve();
        auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
        ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
        auto hosted = hosting.get();
        ASSERT_TRUE(hosted && *hosted);
        auto rx = runtime::block_on(viewer_.take_video());
        ASSERT_TRUE(rx.has_value());
        for (int i = 0; i < 10; ++i) {
            auto frame = runtime::block_on(runtime::with_timeout(3s, rx->recv()));
            ASSERT_TRUE(frame.has_value() && frame->has_value()) << "frame " << i;
        }
        ASSERT_TRUE(runtime::block_on(viewer_.send_input(InputEvent{InputEvent::MouseMove{1, 2}})));
        ASSERT_TRUE(eventually([&] { return !injected_->snapshot().empty(); }));
        Side& first = host_ends ? host_ : viewer_;
        Side& second = host_ends ? viewer_ : host_;
        runtime::block_on(first.disconnect());
        runtime::block_on(second.disconnect());
        EXPECT_TRUE(eventually([&] { return capturer_stats_->destroyed && encoder_stats_->destroyed; }));
        // The tasks' ends are reported as they finish, just after the disconnect.
        EXPECT_FALSE(eventually([&] { return !sink_.messages(Level::Error).empty(); }, 1000ms))
            << sink_.messages(Level::Error).front();
        EXPECT_EQ(sink_.count("Session disconnected"), 2u);
    }
}

// Another identity registering the host's number is refused by the relay:
// the viewer's request and password reach the real host, never the squatter.
TEST_F(ConnectionE2e, ASquatterCannotTakeTheHostsNumber) {
    {
        auto guard = host_.manager.try_lock();
        (*guard)->signaling_secret = "host's own secret";
    }
    auto hosting = host_in_stand_by();
    const auto host_connection = relay_->registered(kHostId);
    ASSERT_TRUE(host_connection);

    auto squatter = std::make_unique<Side>(relay_.url());
    {
        auto guard = squatter->manager.try_lock();
        (*guard)->signaling_secret = "a stranger's secret";
    }
    ASSERT_TRUE(runtime::block_on(squatter->go_online(kHostId)));
    auto squatting = spawn_step(
        squatter->serve_one(hash_, std::make_unique<FakeCapturer>(64, 48), std::make_unique<FakeEncoder>(), nullptr));
    const auto records = sink_.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const log::Record& r) {
        return r.level == Level::Warn && r.message.starts_with("Сигналинг оборвался до ice-config") &&
               r.message.find("number belongs to another identity") != std::string::npos;
    }));
    EXPECT_EQ(relay_->registered(kHostId), host_connection);

    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    auto hosted = hosting.get();
    ASSERT_TRUE(hosted.has_value());
    EXPECT_TRUE(hosted->has_value()) << text_of(*hosted);
    EXPECT_FALSE(squatting.done());

    // The squatter leaves: the host's number is still the host's.
    squatting.task.abort();
    squatter.reset();
    EXPECT_EQ(relay_->registered(kHostId), host_connection);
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

TEST_F(ConnectionE2e, TheViewersCloseStopsTheHostsCapture) {
    auto hosting = host_in_stand_by();
    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    ASSERT_TRUE(hosting.get().has_value());
    ASSERT_TRUE(eventually([&] { return capturer_stats_->captures.load() > 0; }));

    // Only the viewer ends the session: the host's channel closes, and with
    // it the sender, the pipeline and the capturer, without the host's disconnect.
    runtime::block_on(viewer_.disconnect());
    EXPECT_TRUE(eventually([&] { return capturer_stats_->destroyed && encoder_stats_->destroyed; }));
    const std::uint64_t captures = capturer_stats_->captures.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(capturer_stats_->captures.load(), captures);
    EXPECT_EQ(sink_.count("Data channel closed, stopping the stream"), 1u);
    for (const auto& line : sink_.messages(Level::Error)) ADD_FAILURE() << line;
    runtime::block_on(host_.disconnect());
}

// A capturer that fails for good ends the stream, and with it the session on
// both sides, with one ERROR instead of one per frame interval.
TEST_F(ConnectionE2e, AFailingCapturerEndsTheSessionWithOneError) {
    ASSERT_TRUE(runtime::block_on(host_.go_online(kHostId)).has_value());
    auto capturer = std::make_unique<FakeCapturer>(64, 48, [](std::uint64_t call) -> Result<capture::CaptureFrame> {
        if (call < 20) return FakeCapturer::solid(64, 48, 10, 20, 30, call + 1);
        return std::unexpected(AppError::Capture("display gone"));
    });
    auto hosting = spawn_step(host_.serve_one(hash_, std::move(capturer), std::make_unique<FakeEncoder>(),
                                              std::make_unique<FakeInjector>()));
    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    ASSERT_TRUE(hosting.get().has_value());
    auto viewer_session = runtime::block_on(viewer_.session());
    auto viewer_channel = runtime::block_on(viewer_session->lock())->transport.data_channel;
    EXPECT_TRUE(eventually([&] { return viewer_channel->is_closed(); }, 10s));
    EXPECT_EQ(sink_.messages(Level::Error),
              std::vector<std::string>{"Capture failed 30 times in a row, stopping stream: Capture error: display gone"});
    disconnect_both();
}

// A grey screen with a white square that moves with the capture time, so
// every picture differs and can be told from its timestamp alone.
constexpr std::uint32_t kW = 640, kH = 480, kSquare = 64;

capture::CaptureFrame moving_square(std::uint64_t ts, std::uint32_t w = kW, std::uint32_t h = kH) {
    capture::CaptureFrame f = FakeCapturer::solid(w, h, 90, 90, 90, ts);
    const auto x0 = static_cast<std::uint32_t>((ts / 33) * 8 % (w - kSquare));
    for (std::uint32_t y = 200; y < 200 + kSquare; ++y) {
        for (std::uint32_t x = x0; x < x0 + kSquare; ++x) {
            std::uint8_t* p = &f.data[y * f.stride + x * 4];
            p[0] = p[1] = p[2] = 250;
        }
    }
    return f;
}

// Mean absolute difference of the red channel against what was captured.
double difference(const decode::DecodedFrame& got) {
    const capture::CaptureFrame want = moving_square(got.timestamp);
    double sum = 0;
    for (std::uint32_t i = 0; i < kW * kH; ++i) {
        sum += std::abs(static_cast<int>(got.rgba[i * 4]) - static_cast<int>(want.data[i * 4 + 2]));
    }
    return sum / (kW * kH);
}

TEST_F(ConnectionE2e, AfterAStalledLinkTheViewerShowsAFreshCleanPicture) {
    ASSERT_TRUE(runtime::block_on(host_.go_online(kHostId)).has_value());
    auto hosting = serve_real(std::make_unique<FakeCapturer>(
        kW, kH,
        [](std::uint64_t) -> Result<capture::CaptureFrame> { return moving_square(platform::wall_clock_ms()); }));
    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    ASSERT_TRUE(hosting.get().has_value());
    auto rx = runtime::block_on(viewer_.take_video());
    ASSERT_TRUE(rx.has_value());
    auto decoder = decode::OpenH264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    auto [latest, decoding] = stream::spawn_view_pipeline(
        std::move(*rx), std::make_unique<decode::OpenH264Decoder>(std::move(*decoder)));
    ASSERT_TRUE(eventually([&] { return latest.seq() >= 10; }, 10s));

    {
        struct Up {
            ~Up() { set_loopback(true); }
        } up;
        ASSERT_EQ(set_loopback(false), "");
        std::this_thread::sleep_for(3s);
    }
    const std::uint64_t seq = latest.seq();
    ASSERT_TRUE(eventually([&] { return latest.seq() > seq; }, 15s));
    const std::uint64_t shown_at = platform::wall_clock_ms();
    auto shown = latest.get();
    ASSERT_TRUE(shown.has_value());
    std::printf("first picture after the stall: %llu ms old\n",
                static_cast<unsigned long long>(shown_at - shown->picture->timestamp));
    EXPECT_LT(shown_at - shown->picture->timestamp, 1500u);
    EXPECT_LT(difference(*shown->picture), 8.0);
    // Nothing that followed a gap reached the decoder.
    for (const auto& r : sink_.records()) {
        if (r.module.find("decode") != std::string::npos) {
            EXPECT_LT(r.level, Level::Warn) << r.message;
        }
    }
    decoding.abort();
    disconnect_both();
}

// Not a test: the figures of a 1080p stream over loopback, run by hand with
// --gtest_also_run_disabled_tests --gtest_filter=*Measure*.
TEST_F(ConnectionE2e, DISABLED_MeasureLatencyStallAndDeadLinkAt1080p) {
    runtime::Timeouts limits = short_timeouts();
    runtime::ScopedTimeouts scoped(limits);
    ASSERT_TRUE(runtime::block_on(host_.go_online(kHostId)).has_value());
    auto hosting = serve_real(std::make_unique<FakeCapturer>(1920, 1080, [](std::uint64_t) -> Result<capture::CaptureFrame> {
        return moving_square(platform::wall_clock_ms(), 1920, 1080);
    }));
    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(viewed.has_value()) << text_of(viewed);
    ASSERT_TRUE(hosting.get().has_value());
    auto rx = runtime::block_on(viewer_.take_video());
    ASSERT_TRUE(rx.has_value());
    auto decoder = decode::OpenH264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    auto [latest, decoding] = stream::spawn_view_pipeline(
        std::move(*rx), std::make_unique<decode::OpenH264Decoder>(std::move(*decoder)));
    ASSERT_TRUE(eventually([&] { return latest.seq() >= 10; }, 10s));

    // Capture to decoded picture, polled every millisecond for 15 s.
    std::vector<std::uint64_t> delays;
    std::uint64_t seen = latest.seq();
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        if (latest.seq() != seen) {
            auto got = latest.get();
            seen = got->seq;
            delays.push_back(platform::wall_clock_ms() - got->picture->timestamp);
        }
        std::this_thread::sleep_for(1ms);
    }
    std::sort(delays.begin(), delays.end());
    std::printf("pictures %zu in 15 s, capture to decoded: median %llu ms, p95 %llu ms\n", delays.size(),
                static_cast<unsigned long long>(delays[delays.size() / 2]),
                static_cast<unsigned long long>(delays[delays.size() * 95 / 100]));

    auto viewer_pc = runtime::block_on(runtime::block_on(viewer_.session())->lock())->transport.peer_connection;
    const auto stalled = std::chrono::steady_clock::now();
    std::string state = viewer_pc->connection_state();
    const auto watch_state = [&] {
        const std::string now = viewer_pc->connection_state();
        if (now != state) {
            std::printf("viewer's link %s at %.1f s\n", now.c_str(),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count());
            state = now;
        }
    };
    {
        struct Up {
            ~Up() { set_loopback(true); }
        } up;
        ASSERT_EQ(set_loopback(false), "");
        while (std::chrono::steady_clock::now() - stalled < 20s) {
            watch_state();
            std::this_thread::sleep_for(50ms);
        }
    }
    // A stall longer than the link's consent check ends the session: the
    // host notices and stops its stream; otherwise the first picture shown.
    const auto back = std::chrono::steady_clock::now();
    const std::uint64_t seq = latest.seq();
    const bool stopped_or_resumed = eventually(
        [&] {
            watch_state();
            return latest.seq() > seq || sink_.count("Data channel closed, stopping the stream") == 1;
        },
        40s);
    ASSERT_TRUE(stopped_or_resumed);
    if (latest.seq() > seq) {
        auto shown = latest.get();
        std::printf("after a 20 s stall: first picture shown %.0f ms after the link came back, %llu ms old\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - back).count(),
                    static_cast<unsigned long long>(platform::wall_clock_ms() - shown->picture->timestamp));
    } else {
        std::printf("20 s stall: the host's stream stopped %.1f s after the link went down\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count());
    }
    decoding.abort();
    disconnect_both();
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

// The viewer tells the host that it gave up only where the host cannot
// know: after a verdict that never came, not after the host's own.
TEST_F(ConnectionE2e, AViewerTellsTheHostOfAVerdictThatNeverCameButNotOfOneItGave) {
    const auto told_gone = [&] {
        std::size_t n = 0;
        for (const auto& f : relay_->observed().frames) n += f.data.find("Зритель отменил подключение") != std::string::npos;
        return n;
    };
    auto hosting = host_in_stand_by();
    auto refused = runtime::block_on(viewer_.view(kViewerId, kHostId, "wrong-password"));
    EXPECT_EQ(text_of(refused), "Ошибка авторизации: Неверный пароль");
    ASSERT_TRUE(hosting.get(5000ms).has_value());
    EXPECT_EQ(told_gone(), 0u);

    // The host's pause after the second wrong password outlasts the viewer's wait.
    runtime::ScopedTimeouts slow(short_timeouts_with([](auto& t) {
        t.auth_pause_unit = 1s;
        t.authorization = 300ms;
    }));
    auto next = serve();
    auto unanswered = runtime::block_on(viewer_.view(kViewerId, kHostId, "wrong-password"));
    EXPECT_EQ(text_of(unanswered), "Ошибка авторизации: Авторизация не завершилась вовремя");
    EXPECT_TRUE(eventually([&] { return told_gone() == 1; }));
    ASSERT_TRUE(next.get(10000ms).has_value()) << "the host still waits";
}

// A raw viewer sends five wrong passwords on one channel.
TEST_F(ConnectionE2e, FiveWrongPasswordsLockTheGate) {
    auto hosting = host_in_stand_by();
    RawGuesser raw;
    ASSERT_NO_FATAL_FAILURE(guess_five_times(kViewerId, raw));

    auto hosted = hosting.get();
    ASSERT_TRUE(hosted.has_value());
    EXPECT_EQ(text_of(*hosted), "Ошибка авторизации: Слишком много попыток, соединение закрыто");
    EXPECT_EQ(capturer_stats_->captures.load(), 0u);
    EXPECT_TRUE(eventually([&] { return capturer_stats_->destroyed && encoder_stats_->destroyed; }));
    // The failed attempt's connection is closed, so the raw viewer's channel ends.
    EXPECT_TRUE(eventually([&] { return !raw.transport->data_channel->is_open(); }));
    EXPECT_FALSE(runtime::block_on(host_.session()));
}

// The host's throttle outlives the connection: after five wrong passwords
// even the owner's right one is refused until the lock-out is over, and then
// the owner gets in.
TEST_F(ConnectionE2e, ALockOutOutlivesTheConnectionAndThenLetsTheOwnerIn) {
    runtime::ScopedTimeouts lockout(short_timeouts_with([](auto& t) { t.password_lockout = 3s; }));
    auto hosting = host_in_stand_by();
    RawGuesser raw;
    ASSERT_NO_FATAL_FAILURE(guess_five_times("333-333-333", raw));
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

// The scripted host offers but never applies the answer. An offer whose tag
// is too long to be the viewer's is not taken for its own; the viewer that
// gives up tells the host.
TEST_F(ConnectionE2e, TheViewerGivesUpWhenNoDataChannelComes) {
    runtime::ScopedTimeouts shorter(short_timeouts_with([](auto& t) { t.data_channel = 500ms; }));
    auto host = scripted_partner(relay_.url(), kHostId);
    auto viewing = spawn_step(viewer_.view(kViewerId, kHostId, kPassword));
    auto request = runtime::block_on(host->wait_for_any("connect-request"));
    ASSERT_TRUE(request.has_value());
    const auto attempt = (*request->payload)["attempt"].get<std::string>();
    ASSERT_TRUE(runtime::block_on(
        host->send_to(kViewerId, "offer", nlohmann::json{{"sdp", "not an offer"}, {"attempt", attempt + std::string(49, 'x')}})));
    network::WebRtcPeer peer({network::IceServer{{}, std::nullopt, std::nullopt}});
    auto offer = runtime::block_on(peer.create_offer());
    ASSERT_TRUE(offer.has_value()) << offer.error().to_string();
    ASSERT_TRUE(runtime::block_on(host->send_to(kViewerId, "offer", nlohmann::json{{"sdp", offer->sdp}})));
    auto viewed = viewing.get();
    ASSERT_TRUE(viewed.has_value());
    EXPECT_EQ(text_of(*viewed), "Network error: Timeout waiting for data channel");
    EXPECT_EQ(sink_.count("Ответ offer от 111-111-111 относится к прежней попытке, пропускаем"), 1u);

    auto answer = runtime::block_on(runtime::with_timeout(5s, host->wait_for_message("answer", kViewerId)));
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_TRUE((*answer)->payload->contains("sdp"));
    auto gone = runtime::block_on(runtime::with_timeout(5s, host->wait_for_message("answer", kViewerId)));
    ASSERT_TRUE(gone.has_value() && gone->has_value()) << "the host was not told";
    EXPECT_EQ(*(*gone)->payload, (nlohmann::json{{"reason", "Зритель отменил подключение"}, {"attempt", attempt}}));
}

// A stranger asks while an honest viewer is being set up and is gone before
// the host's refusal reaches the relay: the relay's "peer offline" for that
// refusal leaves the set-up alone.
TEST_F(ConnectionE2e, AStrangersVanishingRequestLeavesTheHonestSetUpStanding) {
    auto hosting = host_in_stand_by();
    const auto host_connection = relay_->registered(kHostId);
    ASSERT_TRUE(host_connection);
    auto viewing = spawn_step(viewer_.view(kViewerId, kHostId, kPassword));
    ASSERT_TRUE(relay_->wait_until(
        [&](const signaling_relay::Observed& o) {
            for (const auto& f : o.frames) {
                if (f.connection == *host_connection && f.data.find("\"offer\"") != std::string::npos) return true;
            }
            return false;
        },
        5000ms));
    // Never registered: the host's busy reply to it is refused.
    relay_->send_text(*host_connection, R"({"type":"connect-request","from":"333-333-333","to":"111-111-111","payload":{"attempt":"s1"}})");
    ASSERT_NO_FATAL_FAILURE(check_both_ok(viewing, hosting));
    EXPECT_TRUE(eventually([&] { return sink_.count("Отказ не доставлен, сигналинг ответил: peer offline") == 1; }));
    EXPECT_EQ(sink_.count("Занят подключением 222-222-222, отказываем 333-333-333"), 1u);
    disconnect_both();
}

// The raw viewer answers and is gone: the host's channel never opens, and it
// gives up after the channel's limit, not the password's.
TEST_F(ConnectionE2e, AChannelThatNeverOpensFreesTheHostWithinTheChannelLimit) {
    runtime::ScopedTimeouts shorter(short_timeouts_with([](auto& t) { t.data_channel = 1s; t.password_wait = 60s; }));
    auto hosting = host_in_stand_by();
    auto partner = scripted_partner(relay_.url(), "333-333-333");
    ASSERT_NO_FATAL_FAILURE(answer_and_close(*partner, nlohmann::json::object()));
    auto hosted = hosting.get(20000ms);
    ASSERT_TRUE(hosted.has_value()) << "the host still waits";
    EXPECT_EQ(text_of(*hosted), "Network error: Timeout waiting for data channel");
}

// The raw viewer answers, then says it gave up: the host, waiting for its
// channel, stops at once.
TEST_F(ConnectionE2e, AViewerThatGivesUpAfterItsAnswerFreesTheHostAtOnce) {
    runtime::ScopedTimeouts shorter(short_timeouts_with([](auto& t) { t.data_channel = 30s; t.password_wait = 60s; }));
    auto hosting = host_in_stand_by();
    auto partner = scripted_partner(relay_.url(), "333-333-333");
    ASSERT_NO_FATAL_FAILURE(answer_and_close(*partner, nlohmann::json{{"attempt", "a1"}}));
    ASSERT_TRUE(eventually([&] { return sink_.count("Ждём пароль от 333-333-333") == 1; }));
    ASSERT_TRUE(runtime::block_on(partner->send_to(
        kHostId, "answer", nlohmann::json{{"reason", "Зритель отменил подключение"}, {"attempt", "a1"}})));
    auto hosted = hosting.get(10000ms);
    ASSERT_TRUE(hosted.has_value()) << "the host still waits";
    EXPECT_EQ(text_of(*hosted), "Connection error: Партнёр отказал: Зритель отменил подключение");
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
    runtime::ScopedTimeouts shorter(
        short_timeouts_with([](auto& t) { t.partner_reply = 300ms; t.offer_wait = 300ms; }));
    {
        auto silent_host = scripted_partner(relay_.url(), kHostId);
        auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
        EXPECT_EQ(text_of(viewed), "Connection error: Партнёр не прислал предложение за 100 с");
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

// The viewer sends its password the moment its channel is there; none may go
// unanswered, also with the next attempt right behind the last.
TEST_F(ConnectionE2e, TwoHundredConnectsWithThePasswordSentAtOnceLoseNone) {
    runtime::ScopedTimeouts shorter(short_timeouts_with([](auto& t) { t.authorization = 3s; t.password_wait = 3s; }));
    auto online = runtime::block_on(host_.go_online(kHostId));
    ASSERT_TRUE(online.has_value()) << text_of(online);
    int lost = 0;
    for (int i = 0; i < 200; ++i) {
        auto hosting = serve();
        auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
        auto hosted = hosting.get();
        ASSERT_TRUE(hosted.has_value()) << "connect " << i << ": the host never finished";
        if (!viewed || !*hosted) {
            ++lost;
            ADD_FAILURE() << "connect " << i << ": viewer " << text_of(viewed) << ", host " << text_of(*hosted);
        }
        disconnect_both();
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(sink_.count("Пароль принят"), 200u);
}

// A host in the middle of a set-up refuses another viewer's request at once
// and serves the next one as soon as the silent partner's time is up.
TEST_F(ConnectionE2e, ABusyHostRefusesAtOnceAndServesTheNextViewerAfterASilentOne) {
    runtime::ScopedTimeouts shorter(short_timeouts_with([](auto& t) { t.partner_reply = 2s; }));
    auto hosting = host_in_stand_by();
    auto silent_viewer = scripted_partner(relay_.url(), "333-333-333");
    ASSERT_TRUE(runtime::block_on(silent_viewer->send_to(kHostId, "connect-request", nlohmann::json::object())));
    ASSERT_TRUE(eventually([&] { return sink_.count("Waiting for answer from 333-333-333") == 1; }));

    auto refused = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    EXPECT_EQ(text_of(refused), "Connection error: Партнёр отказал: Партнёр занят другим подключением");
    EXPECT_FALSE(hosting.done()) << "the refusal waited for the silent partner's time";

    auto hosted = hosting.get();
    ASSERT_TRUE(hosted.has_value());
    EXPECT_EQ(text_of(*hosted), "Connection error: Партнёр не ответил за 60 с");
    auto next = serve();
    auto viewed = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
    EXPECT_TRUE(viewed.has_value()) << text_of(viewed);
    ASSERT_TRUE(next.get().has_value());
    disconnect_both();
}

// The host is still preparing (its manager is held) when the viewer gives
// up and asks again: the newer request takes the place of the older one, so
// the host offers to the second attempt only, and it gets in.
TEST_F(ConnectionE2e, AViewerThatGaveUpStopsTheHostAtOnceAndItsNextAttemptGetsIn) {
    auto online = runtime::block_on(host_.go_online(kHostId));
    ASSERT_TRUE(online.has_value()) << text_of(online);
    // Held before the listener starts, so that it finds both attempts asked.
    std::optional<runtime::AsyncMutex<ConnectionManager>::Guard> preparing(
        runtime::block_on(host_.manager.lock()));
    {
        runtime::ScopedTimeouts impatient(short_timeouts_with([](auto& t) { t.offer_wait = 300ms; }));
        auto gave_up = runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword));
        EXPECT_EQ(text_of(gave_up), "Connection error: Партнёр не прислал предложение за 100 с");
    }
    auto second = spawn_step(viewer_.view(kViewerId, kHostId, kPassword));
    // The host has the newer request once it has the viewer's giving up and
    // a request after it; that one goes back for the listener.
    auto client = (*preparing)->signaling;
    bool gave_up_seen = false;
    for (;;) {
        auto message = runtime::block_on(runtime::with_timeout(10s, client->recv()));
        ASSERT_TRUE(message && *message);
        if ((**message).type == "answer") gave_up_seen = true;
        if (gave_up_seen && (**message).type == "connect-request") {
            client->put_back(std::move(**message));
            break;
        }
    }
    preparing.reset();
    auto hosting = serve();

    ASSERT_NO_FATAL_FAILURE(check_both_ok(second, hosting));
    EXPECT_EQ(sink_.count("Created WebRTC offer, sending to peer 222-222-222"), 1u);
    disconnect_both();
}

// Both directions take the partner's number with or without its dashes.
TEST_F(ConnectionE2e, BothDirectionsTakeTheSameNumberForms) {
    auto online = runtime::block_on(host_.go_online(kHostId));
    ASSERT_TRUE(online.has_value()) << text_of(online);
    for (const char* host_number : {"111111111", "111 111 111"}) {
        auto hosting = serve();
        auto viewed = runtime::block_on(viewer_.view(kViewerId, host_number, kPassword));
        EXPECT_TRUE(viewed.has_value()) << host_number << ": " << text_of(viewed);
        ASSERT_TRUE(hosting.get().has_value());
        disconnect_both();
    }
    // The host shares with a number it was given, as the share command does.
    std::size_t asked = 0;
    for (const char* viewer_number : {"222222222", "222 222 222"}) {
        auto viewing = spawn_step(viewer_.view(kViewerId, kHostId, kPassword));
        ++asked;
        ASSERT_TRUE(eventually([&] { return sink_.count("Waiting for offer from 111-111-111") == 2 + asked; }));
        auto shared = runtime::block_on([&]() -> Task<Result<void>> {
            auto m = co_await host_.manager.lock();
            m->begin_step();
            m->set_capturer(std::make_unique<FakeCapturer>(64, 48));
            m->set_encoder(std::make_unique<FakeEncoder>());
            co_return co_await m->start_streaming(viewer_number, hash_);
        }());
        EXPECT_TRUE(shared.has_value()) << viewer_number << ": " << text_of(shared);
        auto viewed = viewing.get();
        ASSERT_TRUE(viewed.has_value());
        EXPECT_EQ(text_of(*viewed), "ok") << viewer_number;
        disconnect_both();
    }
}



// However a session ends, each side tells its end once, when it has ended,
// and the host's line on why comes first.
TEST_F(ConnectionE2e, EachEndOfASessionIsToldOnceOnEachSide) {
    runtime::ScopedTimeouts shorter(short_timeouts_with([](auto& t) { t.link_loss_grace = 1s; }));
    ASSERT_TRUE(runtime::block_on(host_.go_online(kHostId)));
    enum class End { ViewerLeaves, HostStops, LinkLost };
    struct Case {
        const char* name;
        End end;
        // What the host says of the end before its end line, if anything.
        const char* host_reason;
    };
    for (const Case& c : {Case{"the viewer leaves", End::ViewerLeaves, "Data channel closed, stopping the stream"},
                          Case{"the host stops", End::HostStops, nullptr},
                          Case{"the link is lost", End::LinkLost, "WebRTC link lost: no answer from the partner"}}) {
        SCOPED_TRACE(c.name);
        auto hosting = serve();
        ASSERT_TRUE(runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword)));
        auto hosted = hosting.get();
        ASSERT_TRUE(hosted && *hosted);
        auto rx = runtime::block_on(viewer_.take_video());
        ASSERT_TRUE(rx.has_value());
        sink_.clear();
        switch (c.end) {
            case End::ViewerLeaves:
                runtime::block_on(viewer_.disconnect());
                EXPECT_GE(sink_.count("Session disconnected"), 1u);
                break;
            case End::HostStops:
                runtime::block_on(host_.disconnect());
                EXPECT_EQ(sink_.count("Session disconnected"), 1u);
                break;
            case End::LinkLost: {
                struct Up {
                    ~Up() { set_loopback(true); }
                } up;
                ASSERT_EQ(set_loopback(false), "");
                EXPECT_TRUE(eventually([&] { return sink_.count(c.host_reason) == 2u; }, 20s));
                break;
            }
        }
        // The host's session ends by itself once its partner is gone.
        EXPECT_TRUE(eventually([&] { return !runtime::block_on(host_.session()); }));
        // The viewer's page leaves the view once its pictures end.
        if (c.end != End::ViewerLeaves) {
            bool ended = false;
            while (!ended) {
                auto frame = runtime::block_on(runtime::with_timeout(5s, rx->recv()));
                ASSERT_TRUE(frame.has_value()) << "the viewer's pictures did not end";
                ended = !frame->has_value();
            }
            runtime::block_on(viewer_.disconnect());
        }
        EXPECT_TRUE(eventually([&] { return sink_.count("Session disconnected") == 2u; }));
        // A later disconnect of either side tells nothing more.
        runtime::block_on(host_.disconnect());
        runtime::block_on(viewer_.disconnect());
        EXPECT_EQ(sink_.count("Session disconnected"), 2u);
        // The host tells why before it tells the end.
        const auto messages = sink_.messages();
        const auto last_end = std::find(messages.rbegin(), messages.rend(), "Session disconnected");
        if (c.host_reason != nullptr) {
            EXPECT_TRUE(std::any_of(last_end, messages.rend(), [&](const auto& m) { return m == c.host_reason; }));
            // Its partner gone, the pipeline stops by itself and tells so.
            EXPECT_TRUE(eventually([&] {
                const auto now = sink_.messages();
                return std::any_of(now.begin(), now.end(),
                                   [](const auto& m) { return m.starts_with("Stream pipeline stopped after"); });
            }));
        } else {
            EXPECT_EQ(sink_.count("Data channel closed, stopping the stream"), 0u);
        }
    }
}

std::size_t open_files() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Sessions the viewer ends are over on the host at once, and everything the
// host opened for one (ICE sockets, the pipeline's threads and wake-ups) is
// released with it: the open files stay where they were after the first.
TEST_F(ConnectionE2e, SessionsTheViewerEndsLeaveTheHostsOpenFilesWhereTheyWere) {
    ASSERT_TRUE(runtime::block_on(host_.go_online(kHostId)));
    std::size_t after_first = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("session " + std::to_string(i + 1));
        auto hosting = serve();
        ASSERT_TRUE(runtime::block_on(viewer_.view(kViewerId, kHostId, kPassword)));
        auto hosted = hosting.get();
        ASSERT_TRUE(hosted && *hosted);
        runtime::block_on(viewer_.disconnect());
        EXPECT_TRUE(eventually([&] { return !runtime::block_on(host_.session()); }));
        EXPECT_TRUE(eventually([&] { return capturer_stats_->destroyed.load(); }));
        if (i == 0) {
            // What closes in the background (libnice's and the pipeline's threads) has closed.
            std::this_thread::sleep_for(500ms);
            after_first = open_files();
            continue;
        }
        EXPECT_TRUE(eventually([&] { return open_files() <= after_first; }, 5000ms))
            << open_files() << " open files, " << after_first << " after the first session";
    }
    EXPECT_EQ(sink_.count("Session disconnected"), 12u);
}

}  // namespace
}  // namespace remote_desktop_core::test
