/*
 * End-to-end tests of the data-channel receivers on both ends of a pair of in-process peers
 * connected over loopback. On the host, the receiver gets a password gate and a fake injector; on
 * the viewer, it gets neither and exposes a video queue. Tests either use the session API or write
 * raw bytes on one channel and read the raw replies from the other channel's taken incoming queue.
 * They check those replies, the exact warnings in the log sink, what the injector record applied,
 * and the AuthWatch status. The fixture shortens every timeout, and some tests install stricter
 * limits on top.
 */
#include "input/injector.hpp"
#include "network/auth_gate.hpp"
#include "network/wire_format.hpp"
#include "peer_fixture.hpp"
#include "session_fixture.hpp"
#include "stream/video_frame.hpp"
#include "support/fakes/fake_injector.hpp"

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
using test::FakeInjector;
using test::kPassword;
using test::no_ice_servers;
using test::password_hash;
using Bytes = std::vector<std::uint8_t>;

// Expected warning for a message the receiver cannot parse, with its byte count; it is compared
// verbatim against the sink.
std::string malformed(std::size_t size) { return "Битое сообщение в канале, " + std::to_string(size) + " байт"; }
// Expected warning for a message refused before the password; fragment() messages of any size
// produce it.
std::string refused(std::size_t size) {
    return "Сообщение до авторизации слишком большое или составное, " + std::to_string(size) + " байт — отброшено";
}
// Verdict texts as the host sends them; verdict() turns them into the exact bytes a raw viewer
// should read.
constexpr const char* kWrongText = "Неверный пароль";
constexpr const char* kLockedText = "Слишком много попыток, соединение закрыто";

// Layout the tests expect on the wire: byte 4, then ok (0 or 1), then the text with no length
// field or terminator. For example, verdict(0, "ab") is {4, 0, 'a', 'b'}, and an accepting verdict
// with empty text is {4, 1}.
Bytes verdict(std::uint8_t ok, const std::string& text) {
    Bytes b(2 + text.size());
    b[0] = 4;
    b[1] = ok;
    std::copy(text.begin(), text.end(), b.begin() + 2);
    return b;
}

// A message of `size` bytes that starts with 5 and 0 and is padded with 'f'; size must be at least
// 2. The host refuses it before authorization as a fragment.
Bytes fragment(std::size_t size) {
    Bytes b(size, 'f');
    b[0] = 5;
    b[1] = 0;
    return b;
}

// Each byte depends on both the timestamp and the index, so frames of the same size still differ.
// For example, timestamp 2 gives byte 3 the value 2 + 39 = 41, truncated to 8 bits; a size of 0
// gives empty data.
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
    // A timeout gives an empty outer optional, and an ended queue gives an empty inner one; both
    // become nullopt, so callers cannot tell them apart.
    auto m = co_await runtime::with_timeout(limit, incoming.recv());
    if (!m || !*m) co_return std::nullopt;
    co_return Bytes((*m)->bytes.begin(), (*m)->bytes.end());
}

// Gives each test a log sink, shortened timeouts, two peers, and an injector record shared with
// the test.
class ReceiverTest : public ::testing::Test {
protected:
    static runtime::Timeouts limits() {
        auto t = test::short_timeouts();
        // Shortens the pause a wrong password causes, so the password tests run quickly; the flood
        // test raises it again to hold the handler still.
        t.auth_pause_unit = 1ms;
        return t;
    }
    // Every gate built here needs a hash; tests send kPassword and expect it to match.
    void SetUp() override { ASSERT_FALSE(password_hash().empty()); }

    log::TestSink sink;
    // Active for the fixture's whole lifetime; a test that needs other limits installs another
    // ScopedTimeouts inside its own body.
    runtime::ScopedTimeouts scoped{limits()};
    // No STUN or TURN entries, so each connect_pair between these two peers stays on loopback; the
    // throttle test connects them several times.
    WebRtcPeer host{no_ice_servers()};
    WebRtcPeer viewer{no_ice_servers()};
    // Shared with every FakeInjector the test makes, so the test can read the applied events and
    // set failures under the record's mutex.
    std::shared_ptr<FakeInjector::Record> record = std::make_shared<FakeInjector::Record>();
};

// Both ends with their handlers: password, verdict, input, and video of all sizes.
Task<void> whole_session(const WebRtcPeer& host_peer, const WebRtcPeer& viewer_peer,
                         std::shared_ptr<FakeInjector::Record> record, log::TestSink& sink) {
    // The viewer's start_receiving takes no injector and no gate; the host gets both, because an
    // injector without a gate is refused.
    auto pair = co_await connect_pair(host_peer, viewer_peer);
    CO_ASSERT_TRUE(pair);
    auto host_side = pair->host.start_receiving(std::make_unique<FakeInjector>(record), AuthGate::create(password_hash()));
    CO_ASSERT_TRUE(host_side);
    auto viewer_side = pair->viewer.start_receiving(nullptr, nullptr);
    CO_ASSERT_TRUE(viewer_side);
    auto& video = viewer_side->video;

    // The viewer's own verdict is awaited first, then the host's status, so both ends must agree
    // that the password was accepted.
    auto sent = co_await pair->viewer.send_auth(kPassword);
    CO_ASSERT_TRUE(sent);
    auto viewer_verdict = co_await AuthWatch::wait(std::move(viewer_side->auth), 5s);
    CO_ASSERT_TRUE(viewer_verdict) << viewer_verdict.error().to_string();
    auto host_verdict = co_await AuthWatch::wait(std::move(host_side->auth), 5s);
    CO_ASSERT_TRUE(host_verdict) << host_verdict.error().to_string();
    EXPECT_TRUE(sink.contains(Level::Info, "Пароль принят"));

    // One event of each of three kinds, which must reach the injector unchanged and in order.
    const InputEvent events[] = {
        {InputEvent::MouseMove{10, 20}},
        {InputEvent::KeyDown{"a", {true, false, false, false}}},
        {InputEvent::MouseWheel{-3}},
    };
    for (const auto& e : events) {
        auto r = co_await pair->viewer.send_input(e);
        CO_ASSERT_TRUE(r) << r.error().to_string();
    }
    // Waits until all three are applied before comparing, because they are applied asynchronously
    // on the host.
    CO_WAIT_UNTIL(record->applied() == 3, 3s);
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->events, std::vector<InputEvent>(std::begin(events), std::end(events)));
    }

    // Sizes around the fragment limit, then 300 pictures in order, read as they come.
    std::vector<stream::VideoFrame> frames = {
        frame_of(1u << 20, 1, true), frame_of(65537, 2, false), frame_of(65526, 3, false), frame_of(65527, 4, false),
        frame_of(0, 5, false)};
    // 300 small pictures with sizes 500 to 799 and timestamps 100 to 399; a key frame comes every
    // 30th (i = 0, 30, …, 270, ten keys).
    for (std::uint64_t i = 0; i < 300; ++i) frames.push_back(frame_of(500 + i, 100 + i, i % 30 == 0));
    std::size_t received = 0;
    // Sends at most 32 frames, then reads all of them before sending more, so the viewer's queue
    // of 64 never overflows. The 305 frames go in batches ending at 32, 64, …, 288 and 305.
    for (std::size_t next = 0; next < frames.size();) {
        const std::size_t batch_end = std::min(frames.size(), next + 32);
        for (; next < batch_end; ++next) {
            auto r = co_await pair->host.send_frame(frames[next]);
            CO_ASSERT_TRUE(r) << r.error().to_string();
        }
        // Frames are matched by position, so any reordering or loss fails here with the frame's
        // index.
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
    // No overflow warnings confirms that the batching kept the queue under its limit.
    EXPECT_EQ(sink.count("Видеоочередь переполнена, кадр отброшен"), 0u);
    // The streamed front() runs only when the expectation fails, so it never reads from an empty
    // list.
    EXPECT_TRUE(sink.messages(Level::Warn).empty()) << sink.messages(Level::Warn).front();

    // Closing ends the viewer's queue: its decode task would see the end.
    co_await pair->host.peer_connection->close();
    // The outer optional is set because recv finished within 3 s, and the inner one is empty
    // because the queue ended.
    auto end = co_await runtime::with_timeout(3s, video.recv());
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

// block_on runs the coroutine to the end, so the fixture members it takes by reference outlive it.
TEST_F(ReceiverTest, PasswordVerdictInputAndVideoOfEverySizeFlowBothWays) {
    runtime::block_on(whole_session(host, viewer, record, sink));
}

// A host with its handler and a raw viewer that sends bytes and reads replies.
struct RawViewer {
    // Holds both sessions; the viewer's session has no receiver, so nothing reads its channel
    // except `replies`.
    test::ConnectedPair pair;
    // The viewer channel's incoming queue, taken directly, so the host's answers arrive as raw
    // bytes.
    runtime::Receiver<ChannelMessage> replies;
    // The host's own video queue; the tests check that nothing reaches it before authorization.
    runtime::Receiver<stream::VideoFrame> host_video;
    // Resolves when the host's gate accepts or denies the session.
    AuthWatch host_status;
};

// The default argument gives each call a fresh throttle; passing the same throttle to several
// calls makes their connections share password attempts. Returns nullopt if connecting, installing
// the receiver, or taking the queue fails.
Task<std::optional<RawViewer>> host_with_raw_viewer(const WebRtcPeer& host_peer, const WebRtcPeer& viewer_peer,
                                                    std::unique_ptr<input::InputInjector> injector,
                                                    std::shared_ptr<SharedThrottle> throttle = make_throttle()) {
    auto pair = co_await connect_pair(host_peer, viewer_peer);
    if (!pair) co_return std::nullopt;
    auto host_side = pair->host.start_receiving(std::move(injector), AuthGate::create(password_hash(), throttle));
    auto replies = pair->viewer.data_channel->take_incoming();
    if (!host_side || !replies) co_return std::nullopt;
    co_return RawViewer{*pair, std::move(*replies), std::move(host_side->video), std::move(host_side->auth)};
}

Task<void> refusals_before_authorization(const WebRtcPeer& host, const WebRtcPeer& viewer,
                                         std::shared_ptr<FakeInjector::Record> record, log::TestSink& sink) {
    auto raw = co_await host_with_raw_viewer(host, viewer, std::make_unique<FakeInjector>(record));
    CO_ASSERT_TRUE(raw);
    const auto& channel = raw->pair.viewer.data_channel;
    // Each case pairs a raw message with the warnings it must add, in order.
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
        // No fragments before the password.
        {{5, 0, 'a', 'b'}, {refused(4)}},
    };
    std::vector<std::string> expected;
    // After each send, waits until the warning count reaches the expected total, so warnings stay
    // in send order and the comparison below can be exact.
    for (const auto& c : cases) {
        CO_ASSERT_TRUE(channel->send(c.message));
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        CO_WAIT_UNTIL(sink.messages(Level::Warn).size() >= expected.size(), 3s);
    }
    // Gives any extra, unexpected warning time to appear before the exact comparison.
    co_await runtime::sleep_for(50ms);
    EXPECT_EQ(sink.messages(Level::Warn), expected);
    EXPECT_EQ(record->applied(), 0u);
    // try_recv does not wait, so an empty result means nothing was queued.
    EXPECT_FALSE(raw->host_video.try_recv());
    // Nothing was answered, and the status is still pending.
    auto reply = co_await next_raw(raw->replies, 100ms);
    EXPECT_FALSE(reply);
    // With only 50 ms given, a status that is still pending ends in the timeout error checked
    // below.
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
    // Attempts one to four are each answered with the wrong-password verdict; the input sent after
    // each must be refused.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        CO_ASSERT_TRUE(channel->send(encode_auth("неверный")));
        auto reply = co_await next_raw(raw->replies);
        CO_ASSERT_TRUE(reply) << "attempt " << attempt;
        EXPECT_EQ(*reply, with_text(0, wrong)) << "attempt " << attempt;
        // Input is still refused after a wrong password.
        CO_ASSERT_TRUE(channel->send(encode_input(InputEvent{InputEvent::MouseWheel{1}})));
    }
    // Four refusals, one per wrong attempt, and the injector never ran.
    CO_WAIT_UNTIL(sink.count("Событие ввода до авторизации — отброшено") == 4, 3s);
    EXPECT_EQ(sink.count("Событие ввода до авторизации — отброшено"), 4u);
    EXPECT_EQ(record->applied(), 0u);

    // The fifth wrong attempt turns the reply into the lock-out text and ends the host's status
    // with that same text.
    CO_ASSERT_TRUE(channel->send(encode_auth("неверный")));
    auto fifth = co_await next_raw(raw->replies);
    CO_ASSERT_TRUE(fifth);
    EXPECT_EQ(*fifth, with_text(0, locked));
    auto status = co_await AuthWatch::wait(std::move(raw->host_status), 3s);
    CO_ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "Ошибка авторизации: " + locked);
    // Even the right password is refused now, at once.
    CO_ASSERT_TRUE(channel->send(encode_auth(kPassword)));
    // Refused by the lock, as the locked text shows, not answered with the wrong-password reply.
    auto sixth = co_await next_raw(raw->replies);
    CO_ASSERT_TRUE(sixth);
    EXPECT_EQ(*sixth, with_text(0, locked));
}

TEST_F(ReceiverTest, WrongPasswordsAreAnsweredAndTheFifthLocksTheGate) {
    runtime::block_on(verdicts_and_lock(host, viewer, record, sink));
}

// The verdict itself decides the session: a lock-out already over when the
// fifth verdict goes out still denies this session, as the viewer was told.
Task<void> lock_out_over_before_the_verdict_is_sent(const WebRtcPeer& host, const WebRtcPeer& viewer) {
    // No injector: a gate alone is accepted, and this test needs only the verdicts.
    auto raw = co_await host_with_raw_viewer(host, viewer, nullptr);
    CO_ASSERT_TRUE(raw);
    std::optional<Bytes> reply;
    // Five wrong passwords; only the last reply is kept and checked.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        CO_ASSERT_TRUE(raw->pair.viewer.data_channel->send(encode_auth("неверный")));
        reply = co_await next_raw(raw->replies);
        CO_ASSERT_TRUE(reply) << "attempt " << attempt;
    }
    EXPECT_EQ(*reply, verdict(0, kLockedText));
    auto status = co_await AuthWatch::wait(std::move(raw->host_status), 3s);
    CO_ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), std::string("Ошибка авторизации: ") + kLockedText);
}

TEST_F(ReceiverTest, ALockOutOverBeforeTheVerdictIsSentStillDeniesTheSession) {
    auto t = limits();
    // With a lock-out of 0 s the lock is already over when the fifth verdict is sent, yet the
    // session is still denied.
    t.password_lockout = 0s;
    runtime::ScopedTimeouts lockout(t);
    runtime::block_on(lock_out_over_before_the_verdict_is_sent(host, viewer));
}

Task<void> accepted_then_input_and_injector_errors(const WebRtcPeer& host, const WebRtcPeer& viewer,
                                                   std::shared_ptr<FakeInjector::Record> record, log::TestSink& sink) {
    {
        std::lock_guard lock(record->mutex);
        // The fake injector fails its first event, MouseMove{1, 1}, which is only logged. The
        // second, MouseMove{2, 2}, is the one applied and recorded, so applied() is 1 and
        // events[0] is {2, 2}.
        record->fail_on = {0};
    }
    auto raw = co_await host_with_raw_viewer(host, viewer, std::make_unique<FakeInjector>(record));
    CO_ASSERT_TRUE(raw);
    const auto& channel = raw->pair.viewer.data_channel;
    CO_ASSERT_TRUE(channel->send(encode_auth(kPassword)));
    auto reply = co_await next_raw(raw->replies);
    CO_ASSERT_TRUE(reply);
    // Acceptance is {4, 1} with no text.
    EXPECT_EQ(*reply, (Bytes{4, 1}));
    auto status = co_await AuthWatch::wait(std::move(raw->host_status), 3s);
    EXPECT_TRUE(status);

    CO_ASSERT_TRUE(channel->send(encode_input(InputEvent{InputEvent::MouseMove{1, 1}})));
    CO_ASSERT_TRUE(channel->send(encode_input(InputEvent{InputEvent::MouseMove{2, 2}})));
    CO_WAIT_UNTIL(record->applied() == 1, 3s);
    {
        std::lock_guard lock(record->mutex);
        CO_ASSERT_EQ(record->events.size(), 1u);
        EXPECT_EQ(record->events[0], (InputEvent{InputEvent::MouseMove{2, 2}}));
    }
    // The warning carries the injector's own error text.
    EXPECT_TRUE(sink.contains(Level::Warn, "Не удалось применить событие ввода: Input error: xdo refused"));

    // A host receives no video: its dropped receiver makes each picture a warning.
    raw->host_video.close();
    CO_ASSERT_TRUE(channel->send(encode_video(frame_of(4, 1, false))));
    // Even a four-byte picture after authorization gives the overflow warning once the host's
    // queue is closed.
    CO_WAIT_UNTIL(sink.contains(Level::Warn, "Видеоочередь переполнена, кадр отброшен"), 3s);
    EXPECT_TRUE(sink.contains(Level::Warn, "Видеоочередь переполнена, кадр отброшен"));
}

TEST_F(ReceiverTest, TheRightPasswordOpensInputAndInjectorErrorsAreOnlyLogged) {
    runtime::block_on(accepted_then_input_and_injector_errors(host, viewer, record, sink));
}

// Raw bytes go from the host's channel to a viewer with a real receiver; the host's incoming queue
// is taken so the viewer's replies arrive raw.
Task<void> viewer_side(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink) {
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto viewer_side = pair->viewer.start_receiving(nullptr, nullptr);
    CO_ASSERT_TRUE(viewer_side);
    // Sent on the host's channel, so each message reaches the viewer's receiver.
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
    // Two warnings in all, for the dropped picture and the ignored password; the input event adds
    // none.
    EXPECT_EQ(sink.messages(Level::Warn).size(), 2u);
    // The viewer answers nothing but a delivery report per picture, the dropped one included.
    for (std::uint64_t count = 1; count <= 65; ++count) {
        // Reports count deliveries from 1 to 65 in order, so the dropped 65th is reported as
        // delivered too.
        auto report = co_await next_raw(*from_host);
        CO_ASSERT_TRUE(report);
        CO_ASSERT_EQ(*report, encode_delivered(count));
    }
    // A further 100 ms of silence shows the viewer sent nothing besides the reports.
    auto answer = co_await next_raw(*from_host, 100ms);
    EXPECT_FALSE(answer);

    // The oldest picture, timestamp 0, comes out first; 63 remain queued, with timestamps 1 to 63.
    auto first = viewer_side->video.try_recv();
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->timestamp, 0u);
    // After the lost picture only a key frame is queued again: what comes
    // before it refers to the lost one.
    CO_ASSERT_TRUE(channel->send(encode_video(frame_of(8, 99, false))));
    // Picture 99 is not a key frame and is dropped silently, while key frame 100 is queued.
    CO_ASSERT_TRUE(channel->send(encode_video(frame_of(8, 100, true))));
    std::vector<std::uint64_t> stamps;
    // Lets both pictures arrive before the queue is drained without waiting.
    co_await runtime::sleep_for(100ms);
    while (auto f = viewer_side->video.try_recv()) stamps.push_back(f->timestamp);
    // The 63 remaining pictures plus key frame 100 make 64: stamps[62] is 63, the last of the
    // first run, and 99 is absent.
    CO_ASSERT_EQ(stamps.size(), 64u);
    EXPECT_EQ(stamps.front(), 1u);
    EXPECT_EQ(stamps[62], 63u);
    EXPECT_EQ(stamps.back(), 100u);
    // Dropping picture 99 while waiting for a key frame adds no overflow warning.
    EXPECT_EQ(sink.count("Видеоочередь переполнена, кадр отброшен"), 1u);

    // The host's refusal reaches the viewer's watch with its text.
    CO_ASSERT_TRUE(channel->send(encode_auth_result(false, "Неверный пароль")));
    // The refusal's text becomes the watch's Auth error on the viewer's side.
    auto verdict = co_await AuthWatch::wait(std::move(viewer_side->auth), 3s);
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
    // Closing the host before any password leaves the viewer's watch pending until the close
    // resolves it.
    co_await pair->host.peer_connection->close();
    auto verdict = co_await AuthWatch::wait(std::move(viewer_side->auth), 3s);
    CO_ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().to_string(), "Ошибка авторизации: Соединение закрыто до авторизации");
    // The viewer's video queue ends too, so a decoder reading it would stop.
    auto end = co_await runtime::with_timeout(3s, viewer_side->video.recv());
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
    // An injector with no gate is refused before anything is installed.
    auto no_gate = pair->host.start_receiving(std::make_unique<FakeInjector>(record), nullptr);
    CO_ASSERT_FALSE(no_gate);
    EXPECT_EQ(no_gate.error().to_string(), "Connection error: Input injector without a password gate");
    // A gate with no injector is accepted and becomes the channel's one receiver.
    auto first = pair->host.start_receiving(nullptr, AuthGate::create(password_hash()));
    EXPECT_TRUE(first);
    // Any second receiver on the same channel is refused, whatever its arguments.
    auto second = pair->host.start_receiving(nullptr, nullptr);
    CO_ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Connection error: The data channel already has a receiver");
}

TEST_F(ReceiverTest, AnInjectorWithoutAGateAndASecondHandlerAreRefused) {
    runtime::block_on(refused_installs(host, viewer, record));
}

// The throttle is the host's, not the connection's: reconnecting buys no
// fresh guesses, a lock-out refuses every connection at once, and once it is
// over the owner's viewer gets in.
Task<void> throttle_across_connections(const WebRtcPeer& host, const WebRtcPeer& viewer,
                                       std::shared_ptr<FakeInjector::Record> record, log::TestSink& sink) {
    // One throttle shared by three raw connections and the final honest one.
    const auto throttle = make_throttle();
    // Sends a wrong password and returns the reply, or nullopt if the send fails or no reply comes
    // within next_raw's limit.
    auto wrong_try = [](RawViewer& raw) -> Task<std::optional<Bytes>> {
        if (!raw.pair.viewer.data_channel->send(encode_auth("неверный"))) co_return std::nullopt;
        co_return co_await next_raw(raw.replies);
    };
    {
        // Uses attempts 1 and 2, then closes; this block's queues are dropped at its end.
        auto first = co_await host_with_raw_viewer(host, viewer, nullptr, throttle);
        CO_ASSERT_TRUE(first);
        for (int i = 0; i < 2; ++i) {
            auto reply = co_await wrong_try(*first);
            CO_ASSERT_TRUE(reply);
            EXPECT_EQ(*reply, verdict(0, kWrongText));
        }
        co_await first->pair.host.peer_connection->close();
    }
    auto second = co_await host_with_raw_viewer(host, viewer, nullptr, throttle);
    CO_ASSERT_TRUE(second);
    // Made now, so that it asks while the lock-out lasts.
    auto third = co_await host_with_raw_viewer(host, viewer, nullptr, throttle);
    CO_ASSERT_TRUE(third);
    // Cleared so that only the next attempt's warning is compared.
    sink.clear();
    auto reply = co_await wrong_try(*second);
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, verdict(0, kWrongText));
    // The attempt number continues across connections: this is the third attempt, made on the
    // second connection.
    EXPECT_EQ(sink.messages(Level::Warn), std::vector<std::string>{"Неверный пароль, попытка 3, пауза 4 с"});
    // Attempts 4 and 5; the fifth reply is the lock-out verdict kept in `reply`.
    for (int i = 4; i <= 5; ++i) reply = co_await wrong_try(*second);
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, verdict(0, kLockedText));
    auto denied = co_await AuthWatch::wait(std::move(second->host_status), 3s);
    CO_ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().to_string(), std::string("Ошибка авторизации: ") + kLockedText);
    // The lock-out length logged here comes from the 1 s the test installs.
    EXPECT_EQ(sink.count("Слишком много неверных паролей: вход закрыт на 1 с"), 1u);

    // Another connection during the lock-out: even the right password is refused, unverified.
    sink.clear();
    CO_ASSERT_TRUE(third->pair.viewer.data_channel->send(encode_auth(kPassword)));
    auto refusal = co_await next_raw(third->replies);
    CO_ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, verdict(0, kLockedText));
    auto third_status = co_await AuthWatch::wait(std::move(third->host_status), 3s);
    CO_ASSERT_FALSE(third_status);
    // No line at any level: the right password was turned away without being checked or logged.
    EXPECT_TRUE(sink.messages().empty()) << sink.messages().front();

    // After the lock-out an honest viewer with the right password gets in, and its input is applied.
    co_await runtime::sleep_for(runtime::timeouts().password_lockout);
    // A new connection after the wait, whose gate uses the same throttle.
    auto pair = co_await connect_pair(host, viewer);
    CO_ASSERT_TRUE(pair);
    auto host_side =
        pair->host.start_receiving(std::make_unique<FakeInjector>(record), AuthGate::create(password_hash(), throttle));
    CO_ASSERT_TRUE(host_side);
    auto viewer_side = pair->viewer.start_receiving(nullptr, nullptr);
    CO_ASSERT_TRUE(viewer_side);
    auto sent = co_await pair->viewer.send_auth(kPassword);
    CO_ASSERT_TRUE(sent);
    auto granted = co_await AuthWatch::wait(std::move(viewer_side->auth), 5s);
    CO_ASSERT_TRUE(granted) << granted.error().to_string();
    auto input = co_await pair->viewer.send_input(InputEvent{InputEvent::MouseMove{7, 7}});
    CO_ASSERT_TRUE(input);
    CO_WAIT_UNTIL(record->applied() == 1, 3s);
    EXPECT_EQ(record->applied(), 1u);
}

TEST_F(ReceiverTest, OneThrottleForAllConnectionsLocksOutAndLetsTheOwnerInAfterwards) {
    auto t = limits();
    t.password_lockout = 1s;
    runtime::ScopedTimeouts lockout(t);
    runtime::block_on(throttle_across_connections(host, viewer, record, sink));
}

// Before the password: fragments are refused, a few are forgiven, the right
// password still opens the session, and afterwards large messages are joined again.
Task<void> fragments_before_authorization(const WebRtcPeer& host, const WebRtcPeer& viewer,
                                          std::shared_ptr<FakeInjector::Record> record, log::TestSink& sink) {
    auto raw = co_await host_with_raw_viewer(host, viewer, std::make_unique<FakeInjector>(record));
    CO_ASSERT_TRUE(raw);
    const auto& channel = raw->pair.viewer.data_channel;
    // Two refusals stay below the three that close the channel in the violations test below.
    CO_ASSERT_TRUE(channel->send(fragment(kMaxMessage)));
    CO_ASSERT_TRUE(channel->send(fragment(100)));
    CO_WAIT_UNTIL(sink.count(refused(100)) == 1, 3s);
    // Both refusals, in order, each with the size that was sent.
    EXPECT_EQ(sink.messages(Level::Warn), (std::vector<std::string>{refused(kMaxMessage), refused(100)}));
    CO_ASSERT_TRUE(channel->send(encode_auth(kPassword)));
    auto reply = co_await next_raw(raw->replies);
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{4, 1}));

    // 300000 bytes starting with 9, sent after authorization: the host joins it into one message
    // and logs it as malformed at full size, and the channel stays open.
    Bytes large(300000, 'x');
    large[0] = 9;
    CO_ASSERT_TRUE(channel->send(large));
    // Still applied after the large message, so the channel kept reading.
    CO_ASSERT_TRUE(channel->send(encode_input(InputEvent{InputEvent::MouseMove{3, 4}})));
    CO_WAIT_UNTIL(record->applied() == 1, 3s);
    EXPECT_EQ(record->applied(), 1u);
    EXPECT_TRUE(sink.contains(Level::Warn, malformed(300000)));
    EXPECT_TRUE(channel->is_open());
}

TEST_F(ReceiverTest, FragmentsBeforeThePasswordAreRefusedAndTheRightPasswordStillWorks) {
    runtime::block_on(fragments_before_authorization(host, viewer, record, sink));
}

Task<void> repeated_violations_close(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink) {
    auto raw = co_await host_with_raw_viewer(host, viewer, nullptr);
    CO_ASSERT_TRUE(raw);
    // A 1 MiB message travels as fragments: the third one costs the channel.
    Bytes big(1u << 20, 'x');
    big[0] = 2;
    // Before the password, each piece of this message counts as a refused fragment.
    CO_ASSERT_TRUE(raw->pair.viewer.data_channel->send(big));
    // The close resolves the pending status with the closed-before-authorization error.
    auto status = co_await AuthWatch::wait(std::move(raw->host_status), 3s);
    CO_ASSERT_FALSE(status);
    EXPECT_EQ(status.error().to_string(), "Ошибка авторизации: Соединение закрыто до авторизации");
    // The viewer's replies queue ends, so the close reached the viewer's side too.
    auto end = co_await runtime::with_timeout(3s, raw->replies.recv());
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << "the viewer's channel was closed";
    // Three refusals of kMaxMessage bytes each before the channel is closed.
    EXPECT_EQ(sink.count(refused(kMaxMessage)), 3u);
    EXPECT_EQ(sink.count("Собеседник шлёт недопустимые сообщения до авторизации — канал закрыт"), 1u);
}

TEST_F(ReceiverTest, AFewViolationsBeforeThePasswordCloseTheChannel) {
    runtime::block_on(repeated_violations_close(host, viewer, sink));
}

// Thousands of one-byte messages while a wrong password pauses the handler:
// the host keeps only as many as its small queue holds (each counted with its
// overhead), warns once about the drops, writes a few lines and a count, and
// the right password afterwards still gets in.
Task<void> tiny_message_flood(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink) {
    auto raw = co_await host_with_raw_viewer(host, viewer, nullptr);
    CO_ASSERT_TRUE(raw);
    const auto& channel = raw->pair.viewer.data_channel;
    // Each flood message is the single byte 9, which the host cannot parse.
    constexpr int kFlood = 5000;
    // The wrong password comes first, so the 2 s pause set below keeps the handler waiting while
    // the flood fills its queue.
    CO_ASSERT_TRUE(channel->send(encode_auth("неверный")));
    for (int i = 0; i < kFlood; ++i) CO_ASSERT_TRUE(channel->send(Bytes{9}));
    // 10 s allows for the 2 s pause plus reading through the flood.
    auto reply = co_await next_raw(raw->replies, 10s);
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, verdict(0, kWrongText));
    // The verdict goes out before the host reads on: until it has read some
    // of the flood, the full queue would drop the password too.
    CO_WAIT_UNTIL(sink.count(malformed(1)) == 5u, 10s);
    // Sent only after five malformed lines show the host has read part of the flood.
    CO_ASSERT_TRUE(channel->send(encode_auth(kPassword)));
    reply = co_await next_raw(raw->replies, 10s);
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{4, 1}));

    // The drop warning is written once, no matter how many messages are dropped.
    EXPECT_EQ(sink.count("Входящая очередь канала переполнена, сообщение отброшено (1 байт)"), 1u);
    // Only five malformed lines are written; the remaining lines are only counted.
    EXPECT_EQ(sink.count(malformed(1)), 5u);
    // Closing makes the host write the summary line with that count.
    co_await raw->pair.host.peer_connection->close();
    const std::string summary = "таких предупреждений не записано, последнее: " + malformed(1);
    auto summed = [&] {
        for (const auto& m : sink.messages(Level::Warn)) {
            if (m.find(summary) != std::string::npos) return m;
        }
        return std::string();
    };
    CO_WAIT_UNTIL(!summed().empty(), 3s);
    const auto line = summed();
    CO_ASSERT_TRUE(line.starts_with("Ещё ")) << line;
    // The count is parsed from the text right after the summary's prefix.
    const auto held_back = std::stoul(line.substr(std::string("Ещё ").size()));
    // The queue of 256 KiB holds about a thousand one-byte messages.
    EXPECT_LT(held_back + 5, 1100u);
    // held_back + 5 is the number of flood messages the host read out of the 5000 sent, which must
    // fall between 500 and 1100.
    EXPECT_GT(held_back + 5, 500u);
}

TEST_F(ReceiverTest, AFloodOfTinyMessagesIsBoundedByTheQueueAndSummedUpInTheLog) {
    auto t = limits();
    // A 2 s pause unit keeps the handler waiting after the wrong password while the flood arrives.
    t.auth_pause_unit = 2s;
    runtime::ScopedTimeouts slow(t);
    runtime::block_on(tiny_message_flood(host, viewer, sink));
}

// A channel the viewer announces is closed unread; the session's channel goes on.
Task<void> extra_channel_from_the_viewer(const WebRtcPeer& host, const WebRtcPeer& viewer, log::TestSink& sink) {
    auto raw = co_await host_with_raw_viewer(host, viewer, nullptr);
    CO_ASSERT_TRUE(raw);
    // The viewer opens a second channel with a 1000-character label, which the host closes.
    auto extra = raw->pair.viewer.peer_connection->create_data_channel(std::string(1000, 'z'));
    CO_ASSERT_TRUE(extra);
    // The extra channel's incoming queue is taken on the viewer's side so its end can be observed.
    auto extra_incoming = (*extra)->take_incoming();
    CO_ASSERT_TRUE(extra_incoming);
    // The warning shortens the label to 80 characters, adds an ellipsis, and gives the label's
    // full byte count.
    const std::string warning = "Лишний канал данных от собеседника закрыт: " + std::string(80, 'z') + "… (1000 байт)";
    CO_WAIT_UNTIL(sink.contains(Level::Warn, warning), 5s);
    EXPECT_TRUE(sink.contains(Level::Warn, warning));
    auto end = co_await runtime::with_timeout(3s, extra_incoming->recv());
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << "the extra channel was closed";

    // The session's own channel is unaffected: the right password is still accepted on it.
    CO_ASSERT_TRUE(raw->pair.viewer.data_channel->send(encode_auth(kPassword)));
    auto reply = co_await next_raw(raw->replies);
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{4, 1}));
}

TEST_F(ReceiverTest, AChannelTheViewerAnnouncesIsClosedAndTheSessionGoesOn) {
    runtime::block_on(extra_channel_from_the_viewer(host, viewer, sink));
}

}  // namespace
