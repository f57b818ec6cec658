#include "connection/auth.hpp"
#include "input/injector.hpp"
#include "network/auth_gate.hpp"
#include "network/wire_format.hpp"
#include "peer_fixture.hpp"
#include "stream/video_frame.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace remote_desktop_core;
using namespace remote_desktop_core::network;
using namespace std::chrono_literals;
using input::InputEvent;
using log::Level;
using runtime::Task;
using test::connect_pair;
using test::no_ice_servers;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Polls `condition` every 2 ms for at most `limit` (no lambda inside co_await).
#define CO_WAIT_UNTIL(condition, limit) \
    for (const auto rd_end_ = Clock::now() + (limit); !(condition) && Clock::now() < rd_end_;) \
    co_await runtime::sleep_for(2ms)

constexpr const char* kPassword = "верный-пароль";

const std::string& password_hash() {
    static const std::string hash = [] {
        auto h = connection::auth::hash_password(kPassword);
        EXPECT_TRUE(h);
        return h ? *h : std::string();
    }();
    return hash;
}

std::string malformed(std::size_t size) { return "Битое сообщение в канале, " + std::to_string(size) + " байт"; }

// Records the events it is given; fails the calls whose numbers are in `fail_on`.
class FakeInjector : public input::InputInjector {
public:
    struct Record {
        std::mutex mutex;
        std::vector<InputEvent> events;
        std::vector<int> fail_on;
        int calls = 0;
    };
    explicit FakeInjector(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    Result<void> inject(const InputEvent& event) override {
        std::lock_guard lock(record_->mutex);
        const int call = record_->calls++;
        if (std::find(record_->fail_on.begin(), record_->fail_on.end(), call) != record_->fail_on.end()) {
            return error::fail(AppError::Input("xdo refused"));
        }
        record_->events.push_back(event);
        return {};
    }
    Result<std::string> clipboard_get() override { return std::string(); }
    Result<void> clipboard_set(std::string_view) override { return {}; }

private:
    std::shared_ptr<Record> record_;
};

std::size_t injected(const std::shared_ptr<FakeInjector::Record>& r) {
    std::lock_guard lock(r->mutex);
    return r->events.size();
}

stream::VideoFrame frame_of(std::size_t size, std::uint64_t timestamp, bool key) {
    stream::VideoFrame f;
    f.data.resize(size);
    for (std::size_t i = 0; i < size; ++i) f.data[i] = static_cast<std::uint8_t>(timestamp + i * 13);
    f.timestamp = timestamp;
    f.is_keyframe = key;
    return f;
}

// The next raw message on a channel whose incoming queue the test holds.
Task<std::optional<Bytes>> next_raw(runtime::Receiver<ChannelMessage>& incoming, std::chrono::milliseconds limit = 3s) {
    auto m = co_await runtime::with_timeout(limit, incoming.recv());
    if (!m || !*m) co_return std::nullopt;
    co_return Bytes((*m)->bytes.begin(), (*m)->bytes.end());
}

class ReceiverTest : public ::testing::Test {
protected:
    static runtime::Timeouts limits() {
        auto t = test::short_timeouts();
        t.auth_pause_unit = 1ms;
        return t;
    }
    void SetUp() override { ASSERT_FALSE(password_hash().empty()); }

    log::TestSink sink;
    runtime::ScopedTimeouts scoped{limits()};
    WebRtcPeer host{no_ice_servers()};
    WebRtcPeer viewer{no_ice_servers()};
    std::shared_ptr<FakeInjector::Record> record = std::make_shared<FakeInjector::Record>();
};

// Both ends with their handlers: password, verdict, input, and video of all sizes.
Task<void> whole_session(const WebRtcPeer& host_peer, const WebRtcPeer& viewer_peer,
                         std::shared_ptr<FakeInjector::Record> record, log::TestSink& sink) {
    auto pair = co_await connect_pair(host_peer, viewer_peer);
    CO_ASSERT_TRUE(pair);
    auto host_side = pair->host.start_receiving(std::make_unique<FakeInjector>(record), AuthGate::create(password_hash()));
    CO_ASSERT_TRUE(host_side);
    auto viewer_side = pair->viewer.start_receiving(nullptr, nullptr);
    CO_ASSERT_TRUE(viewer_side);
    auto& video = viewer_side->first;

    auto sent = co_await pair->viewer.send_auth(kPassword);
    CO_ASSERT_TRUE(sent);
    auto viewer_verdict = co_await AuthWatch::wait(std::move(viewer_side->second), 5s);
    CO_ASSERT_TRUE(viewer_verdict) << viewer_verdict.error().to_string();
    auto host_verdict = co_await AuthWatch::wait(std::move(host_side->second), 5s);
    CO_ASSERT_TRUE(host_verdict) << host_verdict.error().to_string();
    EXPECT_TRUE(sink.contains(Level::Info, "Пароль принят"));

    const InputEvent events[] = {
        {InputEvent::MouseMove{10, 20}},
        {InputEvent::KeyDown{"a", {true, false, false, false}}},
        {InputEvent::MouseWheel{-3}},
    };
    for (const auto& e : events) {
        auto r = co_await pair->viewer.send_input(e);
        CO_ASSERT_TRUE(r) << r.error().to_string();
    }
    CO_WAIT_UNTIL(injected(record) == 3, 3s);
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->events, std::vector<InputEvent>(std::begin(events), std::end(events)));
    }

    // Sizes around the fragment limit, then 300 pictures in order, read as they come.
    std::vector<stream::VideoFrame> frames = {
        frame_of(1u << 20, 1, true), frame_of(65537, 2, false), frame_of(65526, 3, false), frame_of(65527, 4, false),
        frame_of(0, 5, false)};
    for (std::uint64_t i = 0; i < 300; ++i) frames.push_back(frame_of(500 + i, 100 + i, i % 30 == 0));
    std::size_t received = 0;
    for (std::size_t next = 0; next < frames.size();) {
        const std::size_t batch_end = std::min(frames.size(), next + 32);
        for (; next < batch_end; ++next) {
            auto r = co_await pair->host.send_frame(frames[next]);
            CO_ASSERT_TRUE(r) << r.error().to_string();
        }
        while (received < batch_end) {
            auto f = co_await runtime::with_timeout(5s, video.recv());
            CO_ASSERT_TRUE(f && *f) << "frame " << received;
            const auto& want = frames[received];
            EXPECT_EQ((*f)->timestamp, want.timestamp);
            EXPECT_EQ((*f)->is_keyframe, want.is_keyframe);
            EXPECT_TRUE((*f)->data == want.data) << "frame " << received << " of " << want.data.size() << " bytes";
            ++received;
        }
    }
    EXPECT_EQ(sink.count("Видеоочередь переполнена, кадр отброшен"), 0u);
    EXPECT_TRUE(sink.messages(Level::Warn).empty()) << sink.messages(Level::Warn).front();

    // Closing ends the viewer's queue: its decode task would see the end.
    co_await pair->host.peer_connection->close();
    auto end = co_await runtime::with_timeout(3s, video.recv());
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST_F(ReceiverTest, PasswordVerdictInputAndVideoOfEverySizeFlowBothWays) {
    runtime::block_on(whole_session(host, viewer, record, sink));
}

// A host with its handler and a raw viewer that sends bytes and reads replies.
struct RawViewer {
    test::ConnectedPair pair;
    runtime::Receiver<ChannelMessage> replies;
    runtime::Receiver<stream::VideoFrame> host_video;
    AuthWatch host_status;
};

Task<std::optional<RawViewer>> host_with_raw_viewer(const WebRtcPeer& host_peer, const WebRtcPeer& viewer_peer,
                                                    std::unique_ptr<input::InputInjector> injector) {
    auto pair = co_await connect_pair(host_peer, viewer_peer);
    if (!pair) co_return std::nullopt;
    auto host_side = pair->host.start_receiving(std::move(injector), AuthGate::create(password_hash()));
    auto replies = pair->viewer.data_channel->take_incoming();
    if (!host_side || !replies) co_return std::nullopt;
    co_return RawViewer{*pair, std::move(*replies), std::move(host_side->first), std::move(host_side->second)};
}

Task<void> refusals_before_authorization(const WebRtcPeer& host, const WebRtcPeer& viewer,
                                         std::shared_ptr<FakeInjector::Record> record, log::TestSink& sink) {
    auto raw = co_await host_with_raw_viewer(host, viewer, std::make_unique<FakeInjector>(record));
    CO_ASSERT_TRUE(raw);
    const auto& channel = raw->pair.viewer.data_channel;
    const struct {
        Bytes message;
        std::vector<std::string> warnings;
    } cases[] = {
        {{9}, {malformed(1)}},
        {{9, 1, 2}, {malformed(3)}},
        {{1, 0, 0}, {malformed(3)}},
        {{3, 0xff}, {malformed(2)}},
        {{2, '{'}, {malformed(2)}},
        {encode_video(frame_of(10, 5, true)), {"Кадр до авторизации — отброшен"}},
        {encode_input(InputEvent{InputEvent::MouseMove{1, 2}}), {"Событие ввода до авторизации — отброшено"}},
        {encode_auth_result(true, ""), {"Результат авторизации пришёл управляемой стороне — игнорируем"}},
        // A fragment sequence broken by another kind: the joined part is dropped, then the other message handled.
        {{5, 0, 'a', 'b'}, {}},
        {{9}, {malformed(2), malformed(1)}},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        CO_ASSERT_TRUE(channel->send(c.message));
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        CO_WAIT_UNTIL(sink.messages(Level::Warn).size() >= expected.size(), 3s);
    }
    co_await runtime::sleep_for(50ms);
    EXPECT_EQ(sink.messages(Level::Warn), expected);
    EXPECT_EQ(injected(record), 0u);
    EXPECT_FALSE(raw->host_video.try_recv());
    // Nothing was answered, and the status is still pending.
    auto reply = co_await next_raw(raw->replies, 100ms);
    EXPECT_FALSE(reply);
    auto status = co_await AuthWatch::wait(std::move(raw->host_status), 50ms);
    CO_ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "Ошибка авторизации: Авторизация не завершилась вовремя");
}

TEST_F(ReceiverTest, BeforeAuthorizationNothingPassesAndBadMessagesAreOnlyLogged) {
    runtime::block_on(refusals_before_authorization(host, viewer, record, sink));
}

Task<void> verdicts_and_lock(const WebRtcPeer& host, const WebRtcPeer& viewer,
                             std::shared_ptr<FakeInjector::Record> record, log::TestSink& sink) {
    auto raw = co_await host_with_raw_viewer(host, viewer, std::make_unique<FakeInjector>(record));
    CO_ASSERT_TRUE(raw);
    const auto& channel = raw->pair.viewer.data_channel;
    const std::string wrong = "Неверный пароль";
    const std::string locked = "Слишком много попыток, соединение закрыто";
    auto with_text = [](std::uint8_t ok, const std::string& text) {
        Bytes b(2 + text.size());
        b[0] = 4;
        b[1] = ok;
        std::copy(text.begin(), text.end(), b.begin() + 2);
        return b;
    };
    for (int attempt = 1; attempt <= 4; ++attempt) {
        CO_ASSERT_TRUE(channel->send(encode_auth("неверный")));
        auto reply = co_await next_raw(raw->replies);
        CO_ASSERT_TRUE(reply) << "attempt " << attempt;
        EXPECT_EQ(*reply, with_text(0, wrong)) << "attempt " << attempt;
        // Input is still refused after a wrong password.
        CO_ASSERT_TRUE(channel->send(encode_input(InputEvent{InputEvent::MouseWheel{1}})));
    }
    CO_WAIT_UNTIL(sink.count("Событие ввода до авторизации — отброшено") == 4, 3s);
    EXPECT_EQ(sink.count("Событие ввода до авторизации — отброшено"), 4u);
    EXPECT_EQ(injected(record), 0u);

    CO_ASSERT_TRUE(channel->send(encode_auth("неверный")));
    auto fifth = co_await next_raw(raw->replies);
    CO_ASSERT_TRUE(fifth);
    EXPECT_EQ(*fifth, with_text(0, locked));
    auto status = co_await AuthWatch::wait(std::move(raw->host_status), 3s);
    CO_ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "Ошибка авторизации: " + locked);
    // Even the right password is refused now, at once.
    CO_ASSERT_TRUE(channel->send(encode_auth(kPassword)));
    auto sixth = co_await next_raw(raw->replies);
    CO_ASSERT_TRUE(sixth);
    EXPECT_EQ(*sixth, with_text(0, locked));
}

TEST_F(ReceiverTest, WrongPasswordsAreAnsweredAndTheFifthLocksTheGate) {
    runtime::block_on(verdicts_and_lock(host, viewer, record, sink));
}

Task<void> accepted_then_input_and_injector_errors(const WebRtcPeer& host, const WebRtcPeer& viewer,
                                                   std::shared_ptr<FakeInjector::Record> record, log::TestSink& sink) {
    {
        std::lock_guard lock(record->mutex);
        record->fail_on = {0};
    }
    auto raw = co_await host_with_raw_viewer(host, viewer, std::make_unique<FakeInjector>(record));
    CO_ASSERT_TRUE(raw);
    const auto& channel = raw->pair.viewer.data_channel;
    CO_ASSERT_TRUE(channel->send(encode_auth(kPassword)));
    auto reply = co_await next_raw(raw->replies);
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{4, 1}));
    auto status = co_await AuthWatch::wait(std::move(raw->host_status), 3s);
    EXPECT_TRUE(status);

    CO_ASSERT_TRUE(channel->send(encode_input(InputEvent{InputEvent::MouseMove{1, 1}})));
    CO_ASSERT_TRUE(channel->send(encode_input(InputEvent{InputEvent::MouseMove{2, 2}})));
    CO_WAIT_UNTIL(injected(record) == 1, 3s);
    {
        std::lock_guard lock(record->mutex);
        CO_ASSERT_EQ(record->events.size(), 1u);
        EXPECT_EQ(record->events[0], (InputEvent{InputEvent::MouseMove{2, 2}}));
    }
    EXPECT_TRUE(sink.contains(Level::Warn, "Не удалось применить событие ввода: Input error: xdo refused"));

    // A host receives no video: its dropped receiver makes each picture a warning.
    raw->host_video.close();
    CO_ASSERT_TRUE(channel->send(encode_video(frame_of(4, 1, false))));
    CO_WAIT_UNTIL(sink.contains(Level::Warn, "Видеоочередь переполнена, кадр отброшен"), 3s);
    EXPECT_TRUE(sink.contains(Level::Warn, "Видеоочередь переполнена, кадр отброшен"));
}

TEST_F(ReceiverTest, TheRightPasswordOpensInputAndInjectorErrorsAreOnlyLogged) {
    runtime::block_on(accepted_then_input_and_injector_errors(host, viewer, record, sink));
}

Task<void> viewer_side(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto viewer_side = pair->viewer.start_receiving(nullptr, nullptr);
    CO_ASSERT_TRUE(viewer_side);
    const auto& channel = pair->host.data_channel;
    auto from_host = pair->host.data_channel->take_incoming();
    CO_ASSERT_TRUE(from_host);

    // A password and an input event sent to the viewer: one warning, no answer.
    CO_ASSERT_TRUE(channel->send(encode_auth("x")));
    CO_ASSERT_TRUE(channel->send(encode_input(InputEvent{InputEvent::MouseMove{1, 1}})));
    // 64 pictures fill the queue nobody reads; the 65th is dropped.
    for (std::uint64_t i = 0; i < 65; ++i) CO_ASSERT_TRUE(channel->send(encode_video(frame_of(8, i, false))));
    CO_WAIT_UNTIL(sink.count("Видеоочередь переполнена, кадр отброшен") == 1, 3s);
    EXPECT_EQ(sink.count("Видеоочередь переполнена, кадр отброшен"), 1u);
    EXPECT_EQ(sink.count("Запрос пароля пришёл управляющей стороне — игнорируем"), 1u);
    EXPECT_EQ(sink.messages(Level::Warn).size(), 2u);
    auto answer = co_await next_raw(*from_host, 100ms);
    EXPECT_FALSE(answer);

    auto first = viewer_side->first.try_recv();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->timestamp, 0u);
    // After the lost picture only a key frame is queued again: what comes
    // before it refers to the lost one.
    CO_ASSERT_TRUE(channel->send(encode_video(frame_of(8, 99, false))));
    CO_ASSERT_TRUE(channel->send(encode_video(frame_of(8, 100, true))));
    std::vector<std::uint64_t> stamps;
    co_await runtime::sleep_for(100ms);
    while (auto f = viewer_side->first.try_recv()) stamps.push_back(f->timestamp);
    CO_ASSERT_EQ(stamps.size(), 64u);
    EXPECT_EQ(stamps.front(), 1u);
    EXPECT_EQ(stamps[62], 63u);
    EXPECT_EQ(stamps.back(), 100u);
    EXPECT_EQ(sink.count("Видеоочередь переполнена, кадр отброшен"), 1u);

    // The host's refusal reaches the viewer's watch with its text.
    CO_ASSERT_TRUE(channel->send(encode_auth_result(false, "Неверный пароль")));
    auto verdict = co_await AuthWatch::wait(std::move(viewer_side->second), 3s);
    CO_ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().kind(), AppError::Kind::Auth);
    EXPECT_EQ(verdict.error().to_string(), "Ошибка авторизации: Неверный пароль");
}

TEST_F(ReceiverTest, TheViewerQueuesVideoUpTo64AndTakesTheHostsVerdict) {
    runtime::block_on(viewer_side(host, viewer, sink));
}

Task<void> closing_before_a_verdict(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto viewer_side = pair->viewer.start_receiving(nullptr, nullptr);
    CO_ASSERT_TRUE(viewer_side);
    co_await pair->host.peer_connection->close();
    auto verdict = co_await AuthWatch::wait(std::move(viewer_side->second), 3s);
    CO_ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().to_string(), "Ошибка авторизации: Соединение закрыто до авторизации");
    auto end = co_await runtime::with_timeout(3s, viewer_side->first.recv());
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST_F(ReceiverTest, AClosedChannelEndsTheVideoQueueAndThePendingWatch) {
    runtime::block_on(closing_before_a_verdict(host, viewer));
}

Task<void> refused_installs(const WebRtcPeer& host, const WebRtcPeer& viewer,
                            std::shared_ptr<FakeInjector::Record> record) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto no_gate = pair->host.start_receiving(std::make_unique<FakeInjector>(record), nullptr);
    CO_ASSERT_FALSE(no_gate);
    EXPECT_EQ(no_gate.error().to_string(), "Connection error: Input injector without a password gate");
    auto first = pair->host.start_receiving(nullptr, AuthGate::create(password_hash()));
    EXPECT_TRUE(first);
    auto second = pair->host.start_receiving(nullptr, nullptr);
    CO_ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Connection error: The data channel already has a receiver");
}

TEST_F(ReceiverTest, AnInjectorWithoutAGateAndASecondHandlerAreRefused) {
    runtime::block_on(refused_installs(host, viewer, record));
}

}  // namespace
