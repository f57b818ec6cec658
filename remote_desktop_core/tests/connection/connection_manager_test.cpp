/*
 * Checks ConnectionManager's visible rules through its public fields and coroutine methods, each
 * run to completion with runtime::block_on. The cases cover defaults, fps clamping, and the order
 * in which a setter replaces a capturer, encoder or injector. They also cover how disconnect,
 * send_input and take_video_receiver behave with no session, or with a RemoteSession built by hand
 * and swapped into live. The Tracked subclasses report their own destruction, so a test can see
 * what the slot held at that moment. The negotiation cases reach only the failures that come
 * before any network use: an unreadable partner number, then a missing signaling client.
 */
#include "connection/connection_manager.hpp"
#include "connection/partner_number.hpp"

#include "log/test_sink.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace remote_desktop_core::connection {
namespace {

using namespace std::chrono_literals;
using log::Level;
using runtime::Task;

// No case here connects to signaling, so this address only has to come back unchanged through
// signaling_url.
constexpr auto kUrl = "ws://127.0.0.1:9/morvik/ws";

// Each object reports its own destruction to the test.
struct Tracked {
    // Empty unless a test sets it, and the destructor calls it only when set, so objects made
    // without a callback are destroyed silently.
    std::function<void()> on_destroy;
    ~Tracked() {
        if (on_destroy) on_destroy();
    }
};

// Overrides give the smallest answers: capture always fails and the size is 1x1, because only this
// object's lifetime is observed.
struct TrackedCapturer final : capture::Capturer, Tracked {
    Result<capture::CaptureFrame> capture_frame() override { return error::fail(AppError::Capture("none")); }
    std::uint32_t width() const override { return 1; }
    std::uint32_t height() const override { return 1; }
};

struct TrackedEncoder final : encode::Encoder, Tracked {
    Result<std::vector<encode::EncodedFrame>> encode(const capture::CaptureFrame&) override { return {}; }
    Result<std::vector<encode::EncodedFrame>> flush() override { return {}; }
    void request_keyframe() override {}
    Result<void> set_bitrate(std::uint32_t) override { return {}; }
};

struct TrackedInjector final : input::InputInjector, Tracked {
    Result<void> inject(const input::InputEvent&) override { return {}; }
    Result<std::string> clipboard_get() override { return std::string(); }
    Result<void> clipboard_set(std::string_view) override { return {}; }
};

TEST(ConnectionManager, StartsEmptyAtThirtyFramesPerSecond) {
    ConnectionManager m(kUrl);
    EXPECT_EQ(m.signaling_url, kUrl);
    EXPECT_FALSE(m.signaling);
    EXPECT_FALSE(m.capturer);
    EXPECT_FALSE(m.encoder);
    EXPECT_FALSE(m.injector);
    EXPECT_FALSE(m.session());
    ASSERT_TRUE(m.cancel);
    // Without a set_fps call the stored rate is 30.
    EXPECT_EQ(m.fps, 30u);
}

// Each case pairs an input with the value set_fps must store, e.g. 9 becomes 10, 61 becomes 60,
// and the largest uint32_t becomes 60 with no wrap.
TEST(ConnectionManager, SetFpsClampsToTenToSixty) {
    const struct {
        std::uint32_t given, stored;
    } cases[] = {{0, 10},  {9, 10},  {10, 10}, {11, 11},
                 {60, 60}, {61, 60}, {std::numeric_limits<std::uint32_t>::max(), 60}};
    ConnectionManager m(kUrl);
    // One manager serves every case, so each set_fps must overwrite the previous value rather than
    // depend on it.
    for (const auto& c : cases) {
        m.set_fps(c.given);
        EXPECT_EQ(m.fps, c.stored) << c.given;
    }
}

// The old object's teardown runs while its slot is empty, before the new one
// is stored (a capturer's thread must be gone before the next one starts).
template <class T, class Set, class Slot>
void expect_old_destroyed_first(Set set, Slot slot) {
    ConnectionManager m(kUrl);
    bool destroyed = false;
    bool slot_was_empty = false;
    // Destroyed by the second setter call; its callback reads the manager's slot at that moment.
    auto first = std::make_unique<T>();
    first->on_destroy = [&] {
        destroyed = true;
        // A plain unique_ptr move-assignment or reset(p) stores the new pointer before deleting
        // the old one, so this would see the slot full; only clearing the slot first, then
        // storing, makes it empty here.
        slot_was_empty = !(m.*slot);
    };
    (m.*set)(std::move(first));
    auto second = std::make_unique<T>();
    auto* second_ptr = second.get();
    (m.*set)(std::move(second));
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(slot_was_empty);
    // After the swap the slot owns exactly the second object, not a copy.
    EXPECT_EQ((m.*slot).get(), second_ptr);
}

TEST(ConnectionManager, SettersEndThePreviousObjectBeforeStoringTheNext) {
    // Member pointers let one template test all three setter and slot pairs.
    expect_old_destroyed_first<TrackedCapturer>(&ConnectionManager::set_capturer, &ConnectionManager::capturer);
    expect_old_destroyed_first<TrackedEncoder>(&ConnectionManager::set_encoder, &ConnectionManager::encoder);
    expect_old_destroyed_first<TrackedInjector>(&ConnectionManager::set_injector, &ConnectionManager::injector);
}

TEST(ConnectionManager, WithoutASessionDisconnectDoesNothingAndTheOthersSayNoSession) {
    log::TestSink sink;
    ConnectionManager m(kUrl);
    // Two disconnects with no session must both return quietly and log nothing; the empty sink
    // checks that.
    runtime::block_on(m.disconnect());
    runtime::block_on(m.disconnect());
    EXPECT_TRUE(sink.messages().empty());

    // Without a session, input is refused with a connection error rather than queued.
    auto sent = runtime::block_on(m.send_input(input::InputEvent{input::InputEvent::MouseMove{1, 2}}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().to_string(), "Connection error: Нет активной сессии");
    // With no session there is no receiver to hand out, so the optional is empty.
    EXPECT_FALSE(runtime::block_on(m.take_video_receiver()).has_value());
}

// The flag is set when the task's frame goes, also for a task aborted before
// it first ran.
Task<void> forever(std::shared_ptr<void> on_end) {
    (void)on_end;
    // The hour-long sleep means the task ends only through abort, so the marker firing proves the
    // abort.
    co_await runtime::sleep_for(1h);
}

std::shared_ptr<void> marker(std::shared_ptr<std::atomic<bool>> flag) {
    // A shared_ptr built from nullptr with a deleter still calls that deleter when the last owner
    // goes, which is what sets the flag.
    return std::shared_ptr<void>(nullptr, [flag](void*) { *flag = true; });
}

// A session record made by hand (no peer connection): disconnect aborts both
// tasks, drops the queue, logs once and leaves no session.
TEST(ConnectionManager, DisconnectAbortsTheTasksAndDropsTheVideoQueue) {
    log::TestSink sink;
    ConnectionManager m(kUrl);
    auto sender_ended = std::make_shared<std::atomic<bool>>(false);
    auto pipeline_ended = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = runtime::bounded<stream::VideoFrame>(64);
    RemoteSession s;
    s.sender_task.emplace(runtime::TaskHandle::spawn(forever(marker(sender_ended))));
    s.pipeline_task.emplace(runtime::TaskHandle::spawn(forever(marker(pipeline_ended))));
    s.video_rx.emplace(std::move(rx));
    // Installs the session directly in live, bypassing negotiation, so disconnect has real tasks
    // and a queue to tear down.
    m.live->exchange(std::make_shared<runtime::AsyncMutex<RemoteSession>>(std::move(s)));

    runtime::block_on(m.disconnect());
    EXPECT_FALSE(m.session());
    // Closed on the sending side proves the session's receiver was destroyed, not just taken.
    EXPECT_EQ(tx.try_send(stream::VideoFrame{}), runtime::TrySend::Closed);
    // Aborted tasks may finish on another thread after disconnect returns, so the flags are polled
    // for up to 2 s.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while ((!*sender_ended || !*pipeline_ended) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(*sender_ended);
    EXPECT_TRUE(*pipeline_ended);
    // Exactly one log line, even though two tasks were aborted.
    EXPECT_EQ(sink.count("Session disconnected"), 1u);
}

TEST(ConnectionManager, TakeVideoReceiverGivesItOnceThenNone) {
    ConnectionManager m(kUrl);
    auto [tx, rx] = runtime::bounded<stream::VideoFrame>(64);
    RemoteSession s;
    s.video_rx.emplace(std::move(rx));
    m.live->exchange(std::make_shared<runtime::AsyncMutex<RemoteSession>>(std::move(s)));
    EXPECT_TRUE(runtime::block_on(m.take_video_receiver()).has_value());
    // The first call moves the receiver out of the session, leaving nothing for the second.
    EXPECT_FALSE(runtime::block_on(m.take_video_receiver()).has_value());
}

TEST(ConnectionManager, NegotiationsNeedASignalingClientAndKeepTheToolsWithoutIt) {
    ConnectionManager m(kUrl);
    m.set_capturer(std::make_unique<TrackedCapturer>());
    m.set_encoder(std::make_unique<TrackedEncoder>());
    m.set_injector(std::make_unique<TrackedInjector>());
    // The signaling check comes after the tools are set, and failing it must leave all three tools
    // in place.
    auto viewer = runtime::block_on(m.connect_to_peer("111-111-111", "secret1"));
    ASSERT_FALSE(viewer.has_value());
    EXPECT_EQ(viewer.error().to_string(), "Connection error: Not connected to signaling");
    auto host = runtime::block_on(m.start_streaming("111-111-111", "$argon2id$"));
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().to_string(), "Connection error: Not connected to signaling");
    EXPECT_TRUE(m.capturer);
    EXPECT_TRUE(m.encoder);
    EXPECT_TRUE(m.injector);
}

TEST(ConnectionManager, AnUnreadablePartnerNumberFailsAtOnceInEitherDirection) {
    ConnectionManager m(kUrl);
    // The inputs cover empty text, 8 and 10 digits, letters, and a dashed form missing one digit.
    for (const char* bad : {"", "12345678", "1234567890", "abc", "111-111-11"}) {
        // The error text ends with the input exactly as given, so the empty case ends right after
        // the colon and space.
        const std::string expected = std::string("Connection error: Неверный номер партнёра: ") + bad;
        auto viewed = runtime::block_on(m.connect_to_peer(bad, "secret1"));
        ASSERT_FALSE(viewed.has_value());
        EXPECT_EQ(viewed.error().to_string(), expected);
        auto shared = runtime::block_on(m.start_streaming(bad, "$argon2id$"));
        ASSERT_FALSE(shared.has_value());
        EXPECT_EQ(shared.error().to_string(), expected);
    }
}

// The viewer outwaits the stand-by host's longest step before its offer:
// the portal's consent, then the offer's gathering.
TEST(ConnectionManager, TheOfferWaitCoversTheHostsPreparation) {
    const runtime::Timeouts t;
    // Strictly greater: a viewer whose offer wait only equals the host's preparation time could
    // give up just as the offer arrives.
    EXPECT_GT(t.offer_wait, t.portal_start + t.ice_gathering);
}

TEST(PartnerNumber, ReadsNineDigitsIntoTheTextForm) {
    const struct {
        const char* given;
        std::optional<std::string> number;
        bool canonical;
    } cases[] = {
        {"123-456-789", "123-456-789", true}, {"123456789", "123-456-789", false},
        {"123 456 789", "123-456-789", false}, {"004-512-078", "004-512-078", true},
        {"000-000-000", "000-000-000", true}, {"12345678", std::nullopt, false},
        {"1234567890", std::nullopt, false},  {"", std::nullopt, false},
        {"123-456-789 ", "123-456-789", false}, {"１23456789", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(partner_number(c.given), c.number) << c.given;
        // Only the exact dashed nine-digit form counts as identity text; anything partner_number
        // had to normalise does not.
        EXPECT_EQ(is_identity_text(c.given), c.canonical) << c.given;
    }
}

}  // namespace
}  // namespace remote_desktop_core::connection
