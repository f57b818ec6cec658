// The viewing, sharing, input and stand-by commands through the dispatcher:
// two shell states in one process with their own identity files, the real
// relay on loopback, real webrtcbin in a private network namespace, the real
// capturer, codec and injector on an Xvfb display.
#include "app_peer.hpp"

#include "commands/frame_reply.hpp"
#include "log/test_sink.hpp"
#include "connection/negotiation.hpp"
#include "network/signaling_client.hpp"
#include "network/webrtc_peer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/relay.hpp"
#include "support/xvfb.hpp"
#include "x_observer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace remote_desktop_app::test {
namespace {

namespace core = remote_desktop_core;
using namespace std::chrono_literals;
using core::log::Level;
using core::test::TestRelay;
using core::test::eventually;
using core::test::Xvfb;
using nlohmann::json;

constexpr auto kPassword = "secret1";
constexpr auto kModule = "remote_desktop_app::commands::connection";

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

core::runtime::Timeouts short_timeouts() {
    core::runtime::Timeouts t;
    t.ice_config = 2s;
    t.ice_gathering = 2s;
    t.data_channel = 3s;
    t.authorization = 5s;
    t.password_wait = 5s;
    t.partner_reply = 20s;
    t.auth_pause_unit = 5ms;
    t.standby_answer = 3s;
    t.standby_password = 2s;
    // Shorter than the host's picture interval, so a request for a newer
    // picture can come back empty.
    t.frame_wait = 20ms;
    return t;
}

// Loopback only: one entry without URLs, so no STUN or TURN is used.
TestRelay::Config loopback_relay() {
    TestRelay::Config config;
    config.ice_config = json{{"iceServers", {{{"urls", json::array()}}}}};
    return config;
}

// Whether any client sent a text frame containing `part`.
bool relay_saw(TestRelay& relay, const std::string& part) {
    for (const auto& f : relay->observed().frames) {
        if (f.text && f.data.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string request_from(const std::string& from, const std::string& to) {
    return json{{"type", "connect-request"}, {"from", from}, {"to", to}, {"payload", json::object()}}.dump();
}

// The positions of `messages` in the sink's records of our module, in order of appearance.
std::vector<std::size_t> positions(const core::log::TestSink& sink, const std::vector<std::string>& messages) {
    const auto records = sink.records();
    std::vector<std::size_t> out;
    for (const auto& m : messages) {
        std::size_t at = records.size();
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i].module == kModule && records[i].message == m) {
                at = i;
                break;
            }
        }
        out.push_back(at);
    }
    return out;
}

// Every recorded line, for a failure's message.
std::string all_lines(const core::log::TestSink& sink) {
    std::string out;
    for (const auto& r : sink.records()) out += "\n  " + r.module + ": " + r.message;
    return out;
}

std::size_t starting_with(const core::log::TestSink& sink, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : sink.records()) n += r.module == kModule && r.message.starts_with(prefix);
    return n;
}

std::size_t count_of(const core::log::TestSink& sink, const std::string& message) {
    std::size_t n = 0;
    for (const auto& r : sink.records()) n += r.module == kModule && r.message == message;
    return n;
}

json move_to(int x, int y) { return {{"event", {{"MouseMove", {{"x", x}, {"y", y}}}}}}; }
json key(const char* kind, const char* name) {
    return {{"event", {{kind, {{"key", name}, {"modifiers", {{"ctrl", false}, {"alt", false}, {"shift", false}, {"meta", false}}}}}}}};
}

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
}

// The JPEG of a frame reply, decoded by the library on its own.
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    bool near(int x, int y, std::array<int, 3> want) const {
        if (x >= width || y >= height) return false;
        const std::size_t o = (std::size_t(y) * width + x) * 3;
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::abs(rgb[o + i] - want[i]) > 16) return false;
        }
        return true;
    }
};

Decoded rgb_of_jpeg(const std::vector<std::uint8_t>& reply) {
    Decoded d;
    tjhandle h = tjInitDecompress();
    const unsigned char* jpeg = reply.data() + 16;
    const auto size = static_cast<unsigned long>(reply.size() - 16);
    int sub = 0, colours = 0;
    if (tjDecompressHeader3(h, jpeg, size, &d.width, &d.height, &sub, &colours) == 0) {
        d.rgb.resize(std::size_t(d.width) * d.height * 3);
        if (tjDecompress2(h, jpeg, size, d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0) d = {};
    }
    tjDestroy(h);
    return d;
}

// A copy of the viewer's picture slot (copies share it).
std::optional<core::stream::LatestFrame> latest_of(AppPeer& peer) {
    return core::runtime::block_on([](AppState& s) -> core::runtime::Task<std::optional<core::stream::LatestFrame>> {
        auto session = s.live->current();
        if (!session) co_return std::nullopt;
        auto guard = co_await session->lock();
        co_return guard->latest;
    }(peer.state()));
}

// The host on stand-by with a password, the viewer watching it.
void watch_on_stand_by(AppPeer& host, AppPeer& viewer) {
    host.set_password(kPassword);
    ASSERT_TRUE(host.run("go_online").is("Online"));
    auto viewing = viewer.run("start_viewing", {{"peerId", host.number()}, {"password", kPassword}});
    ASSERT_TRUE(viewing.is("Viewing")) << describe(viewing);
}


// A stranger on the relay's network: a scripted client under its own number.
std::shared_ptr<core::network::SignalingClient> stranger(TestRelay& relay, const std::string& number) {
    auto client = core::network::SignalingClient::create(relay.url());
    client->set_session_id(number);
    if (!core::runtime::block_on(client->connect())) return nullptr;
    return client;
}

// Asks the host under a new tag; the host's offer or refusal, if one comes within `limit`.
std::optional<core::network::SignalingMessage> ask(core::network::SignalingClient& client, const std::string& host,
                                                   const std::string& tag, core::runtime::Duration limit = 2s) {
    json request = {{"attempt", tag}};
    if (!core::runtime::block_on(client.send_to(host, "connect-request", request))) return std::nullopt;
    auto reply = core::runtime::block_on(core::runtime::with_timeout(limit, client.wait_for_message("offer", host)));
    if (!reply || !*reply) return std::nullopt;
    return std::move(**reply);
}

bool offered(const std::optional<core::network::SignalingMessage>& reply) {
    return reply && core::connection::sdp_of(*reply).has_value();
}

// Whether the host's manager is free and holds no capturer.
bool no_capture(AppPeer& host) {
    auto guard = host.state().manager->try_lock();
    return guard.has_value() && !(**guard).capturer;
}

// The honest viewer asks until it is in, for at most 15 s; how long it took, or none.
std::optional<double> honest_viewer_in(AppPeer& viewer, const std::string& host, Answer& last) {
    const auto asked = Clock::now();
    while (Clock::now() - asked < 15s) {
        last = viewer.run("start_viewing", {{"peerId", host}, {"password", kPassword}});
        if (last.is("Viewing")) return ms_between(asked, Clock::now());
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// A loopback relay with a host, which has its password, and a viewer.
struct Peers {
    TestRelay relay{loopback_relay()};
    AppPeer host{relay.url()};
    AppPeer viewer{relay.url()};
    Peers() { host.set_password(kPassword); }
};

using Adjust = std::function<void(core::runtime::Timeouts&)>;

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        xvfb_ = std::make_unique<Xvfb>("640x480x24");
        ASSERT_EQ(std::system("xsetroot -solid '#3060c0'"), 0);
    }

    // The suite's timeouts as `adjust` changes them, until the test ends.
    void adjust_timeouts(const Adjust& adjust) {
        core::runtime::Timeouts t = short_timeouts();
        adjust(t);
        adjusted_.emplace(t);
    }

    // Peers made under the adjusted timeouts; they go before the timeouts do.
    Peers& peers(const Adjust& adjust) {
        adjust_timeouts(adjust);
        return peers_.emplace();
    }

    core::runtime::ScopedTimeouts timeouts_{short_timeouts()};
    std::unique_ptr<Xvfb> xvfb_;
    core::log::TestSink sink_;
    std::optional<core::runtime::ScopedTimeouts> adjusted_;
    std::optional<Peers> peers_;
};

TEST_F(Commands, StandByServesAViewerWhoWatchesAndControlsTheScreen) {
    TestRelay relay(loopback_relay());
    AppPeer host(relay.url());
    AppPeer viewer(relay.url());
    core::test::XObserver observer;

    EXPECT_TRUE(host.run("go_online").failed_with("Сначала задайте пароль доступа"));
    EXPECT_FALSE(relay.wait_registered(host.number(), 0, 200ms).has_value());
    EXPECT_TRUE(host.run("signaling_online").is(false));
    host.set_password(kPassword);
    // Ten pictures a second: time enough to catch the picture holding still.
    ASSERT_TRUE(host.run("set_fps", {{"fps", 10}}).is(nullptr));

    auto online = host.run("go_online");
    ASSERT_TRUE(online.is("Online")) << describe(online);
    const auto conn = relay.wait_registered(host.number());
    ASSERT_TRUE(conn.has_value());
    ASSERT_FALSE(relay.texts(*conn).empty());
    EXPECT_EQ(json::parse(relay.texts(*conn).front())["type"], "register");
    EXPECT_TRUE(eventually([&] { return host.run("signaling_online").is(true); }));
    EXPECT_TRUE(host.run("is_listening").is(true));

    auto viewing = viewer.run("start_viewing", {{"peerId", host.number()}, {"password", kPassword}});
    ASSERT_TRUE(viewing.is("Viewing")) << describe(viewing);
    const auto order = positions(sink_, {"Подключаемся к экрану пира " + host.number(),
                                         "Приём экрана пира " + host.number() + " запущен"});
    EXPECT_LT(order[0], order[1]);
    EXPECT_LT(order[1], sink_.records().size());
    EXPECT_TRUE(eventually([&] { return count_of(sink_, "Экран отдан " + viewer.number()) == 1; }));
    EXPECT_TRUE(sink_.contains(Level::Info, "Захват 640x480 @ 10fps")) << all_lines(sink_);
    // The host's page can tell that a partner is on its screen; the viewer hosts nothing.
    EXPECT_TRUE(host.run("is_sharing").is(true));
    EXPECT_TRUE(viewer.run("is_sharing").is(false));

    // The first picture, then at each quality the reply carries the very
    // picture the slot held, encoded as the decoded picture's own JPEG.
    Answer first;
    ASSERT_TRUE(eventually([&] {
        first = viewer.run("next_frame", {{"knownSeq", 0}});
        return first.kind == Answer::Kind::Bytes && !first.bytes.empty();
    }, 10000ms)) << describe(first);
    ASSERT_GE(first.bytes.size(), 16u);
    EXPECT_GE(le(first.bytes, 0, 8), 1u);
    EXPECT_EQ(le(first.bytes, 8, 4), 640u);
    EXPECT_EQ(le(first.bytes, 12, 4), 480u);
    auto latest = latest_of(viewer);
    ASSERT_TRUE(latest.has_value());
    // Sending back the current number gives the empty reply.
    bool held = false;
    for (int attempt = 0; attempt < 50 && !held; ++attempt) {
        const auto now = latest->seq();
        auto reply = viewer.run("next_frame", {{"knownSeq", now}});
        if (latest->seq() != now) continue;
        EXPECT_EQ(reply.kind, Answer::Kind::Bytes);
        EXPECT_TRUE(reply.bytes.empty());
        held = true;
    }
    EXPECT_TRUE(held);
    for (std::uint32_t level : {0u, 1u, 2u}) {
        ASSERT_TRUE(viewer.run("set_quality", {{"quality", level}}).is(nullptr));
        bool compared = false;
        for (int attempt = 0; attempt < 50 && !compared; ++attempt) {
            auto before = latest->get();
            ASSERT_TRUE(before.has_value());
            auto reply = viewer.run("next_frame", {{"knownSeq", before->seq + 1000}});
            auto after = latest->get();
            ASSERT_EQ(reply.kind, Answer::Kind::Bytes);
            ASSERT_GE(reply.bytes.size(), 16u);
            if (after->seq != before->seq || le(reply.bytes, 0, 8) != before->seq) continue;
            auto jpeg = before->picture->to_jpeg(commands::jpeg_quality(level));
            ASSERT_TRUE(jpeg.has_value());
            EXPECT_EQ(std::vector<std::uint8_t>(reply.bytes.begin() + 16, reply.bytes.end()), *jpeg) << level;
            compared = true;
        }
        EXPECT_TRUE(compared) << "the picture never held still at level " << level;
    }

    // Asked at a window's size, the reply is the partner's screen at that
    // size; its header keeps the screen's own size for the pointer.
    auto scaled = viewer.run("next_frame", {{"knownSeq", 0}, {"width", 320}, {"height", 400}});
    ASSERT_EQ(scaled.kind, Answer::Kind::Bytes);
    ASSERT_GT(scaled.bytes.size(), 16u);
    EXPECT_EQ(le(scaled.bytes, 8, 4), 640u);
    EXPECT_EQ(le(scaled.bytes, 12, 4), 480u);
    const auto shown = rgb_of_jpeg(scaled.bytes);
    EXPECT_EQ(shown.width, 320);
    EXPECT_EQ(shown.height, 240);
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{4, 4}, {160, 120}, {315, 4}, {4, 235}, {315, 235}}) {
        EXPECT_TRUE(shown.near(x, y, {0x30, 0x60, 0xc0})) << "the root colour at " << x << "," << y;
    }

    // Input reaches the host's display; an unreadable event is refused
    // before anything is sent.
    EXPECT_TRUE(viewer.run("send_input", move_to(100, 200)).is(nullptr));
    EXPECT_TRUE(eventually([&] { return observer.pointer() == std::pair{100, 200}; }));
    auto unreadable = viewer.run("send_input", {{"event", {{"KeyDown", {{"key", "a"}}}}}});
    EXPECT_EQ(unreadable.kind, Answer::Kind::Failure);
    EXPECT_EQ(unreadable.text.rfind("invalid args `event` for command `send_input`: ", 0), 0u) << unreadable.text;
    EXPECT_TRUE(viewer.run("send_input", {{"event", {{"Scroll", {{"delta", 1}}}}}}).kind == Answer::Kind::Failure);
    const std::vector<std::pair<const char*, const char*>> keys = {
        {"KeyDown", "b"}, {"KeyUp", "b"}, {"KeyDown", "Escape"}, {"KeyUp", "Escape"}};
    for (const auto& [kind, name] : keys) EXPECT_TRUE(viewer.run("send_input", key(kind, name)).is(nullptr));
    EXPECT_EQ(observer.until_escape_released(), (std::vector<std::string>{"b down", "b up"}));

    // After disconnect nothing is left to show or to steer.
    EXPECT_TRUE(viewer.run("disconnect").is(nullptr));
    EXPECT_EQ(sink_.count("Отключено"), 1u);
    auto empty = viewer.run("next_frame", {{"knownSeq", 0}});
    EXPECT_EQ(empty.kind, Answer::Kind::Bytes);
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_TRUE(viewer.run("send_input", move_to(1, 1)).failed_with("Connection error: Нет активной сессии"));
    // The partner gone, the host no longer shows one.
    EXPECT_TRUE(eventually([&] { return host.run("is_sharing").is(false); }, 20000ms));
    EXPECT_TRUE(host.run("is_listening").is(true));
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
    EXPECT_TRUE(host.run("is_listening").is(false));
    EXPECT_TRUE(host.run("disconnect").is(nullptr));
}

TEST_F(Commands, TheListenerKeepsThePasswordOfItsGoOnline) {
    TestRelay relay(loopback_relay());
    AppPeer host(relay.url());
    AppPeer viewer(relay.url());
    host.set_password(kPassword);
    ASSERT_TRUE(host.run("go_online").is("Online"));
    host.set_password("another-secret");

    auto refused = viewer.run("start_viewing", {{"peerId", host.number()}, {"password", "another-secret"}});
    EXPECT_TRUE(refused.failed_with("Ошибка авторизации: Неверный пароль")) << describe(refused);
    EXPECT_FALSE(latest_of(viewer).has_value());
    auto viewing = viewer.run("start_viewing", {{"peerId", host.number()}, {"password", kPassword}});
    EXPECT_TRUE(viewing.is("Viewing")) << describe(viewing);
    EXPECT_TRUE(eventually([&] { return count_of(sink_, "Экран отдан " + viewer.number()) == 1; }));
    EXPECT_TRUE(viewer.run("disconnect").is(nullptr));
    EXPECT_TRUE(host.run("disconnect").is(nullptr));
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
}

TEST_F(Commands, OneListenerServesRequestsWithoutTheManagerAndOutlivesServerErrors) {
    TestRelay relay(loopback_relay());
    AppPeer host(relay.url());
    host.set_password(kPassword);

    // Twice: the second reuses the client and leaves one listener.
    ASSERT_TRUE(host.run("go_online").is("Online"));
    const auto conn = relay.wait_registered(host.number());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(host.run("go_online").is("Online"));
    EXPECT_EQ(relay->observed().accepted, 1u);
    EXPECT_EQ(count_of(sink_, "Режим ожидания включён"), 2u);

    // A partner that asks and then never answers the offer is served
    // without the manager: the rest of the program goes on meanwhile.
    auto silent = core::network::SignalingClient::create(relay.url());
    silent->set_session_id("333-333-333");
    ASSERT_TRUE(core::runtime::block_on(silent->connect()).has_value());
    ASSERT_TRUE(relay->send_text(*conn, request_from("333-333-333", host.number())));
    ASSERT_TRUE(eventually([&] { return relay_saw(relay, "\"offer\""); }));
    EXPECT_EQ(count_of(sink_, "Входящий запрос от 333-333-333"), 1u);
    auto free = host.call("send_input", move_to(1, 1));
    auto answered = free->wait(500ms);
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->failed_with("Connection error: Нет активной сессии"));

    // go_offline ends the set-up at once.
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
    EXPECT_TRUE(eventually([&] {
        return sink_.contains(Level::Error, "Сессия с 333-333-333 не состоялась: Connection error: Подключение отменено");
    }, 1000ms)) << all_lines(sink_);
    EXPECT_EQ(count_of(sink_, "Режим ожидания выключен"), 1u);
    // Stopping the listener is no fault.
    for (const auto& m : sink_.messages(Level::Error)) EXPECT_EQ(m.find("Task ended"), std::string::npos) << m;

    // Requests that come while no listener runs wait for the next one. No
    // capture is prepared for a requester without the password, display or not.
    ASSERT_TRUE(relay->send_text(*conn, request_from("444-444-444", host.number())));
    ASSERT_TRUE(relay->send_text(*conn, request_from("555-555-555", host.number())));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_of(sink_, "Входящий запрос от 444-444-444"), 0u);
    {
        core::test::EnvGuard env;
        env.unset("DISPLAY");
        ASSERT_TRUE(host.run("go_online").is("Online"));
        for (const char* number : {"444-444-444", "555-555-555"}) {
            ASSERT_TRUE(eventually([&] { return starting_with(sink_, fmt::format("Сессия с {} не состоялась", number)) == 1; }))
                << all_lines(sink_);
        }
    }
    EXPECT_EQ(starting_with(sink_, "Не удалось подготовить захват"), 0u) << all_lines(sink_);
    EXPECT_TRUE(host.run("is_listening").is(true));

    // A server error outside a set-up answers nothing in progress: stand-by goes on.
    ASSERT_TRUE(relay->send_text(*conn, json{{"type", "error"}, {"payload", {{"reason", "сервер занят"}}}}.dump()));
    EXPECT_TRUE(eventually([&] { return sink_.count("Сигналинг отказал вне подключения: сервер занят") == 1; }))
        << all_lines(sink_);
    EXPECT_TRUE(host.run("is_listening").is(true));
    EXPECT_EQ(starting_with(sink_, "Режим ожидания прерван"), 0u);
    EXPECT_TRUE(host.run("signaling_online").is(true));
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
    EXPECT_EQ(count_of(sink_, "Режим ожидания выключен"), 2u);
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
    EXPECT_EQ(count_of(sink_, "Режим ожидания выключен"), 2u);
}

// Two requesters that are gone before the host answers: the relay refuses
// the offer to the first and the busy reply to the second. Stand-by goes on,
// and the next viewer gets in at its first try.
TEST_F(Commands, TwoVanishingRequestersLeaveStandByReachable) {
    auto& [relay, host, viewer] = peers([](core::runtime::Timeouts& t) { t.offer_wait = 10s; });
    ASSERT_TRUE(host.run("go_online").is("Online"));
    const auto conn = relay.wait_registered(host.number());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(relay->send_text(*conn, request_from("333-333-333", host.number())));
    ASSERT_TRUE(relay->send_text(*conn, request_from("444-444-444", host.number())));
    ASSERT_TRUE(eventually([&] { return count_of(sink_, "Входящий запрос от 333-333-333") == 1; }));
    ASSERT_TRUE(eventually([&] {
        std::size_t ended = 0;
        for (const auto& m : sink_.messages(Level::Error)) ended += m.starts_with("Сессия с 333-333-333 не состоялась: ");
        return ended == 1;
    })) << all_lines(sink_);

    const auto asked = Clock::now();
    auto viewing = viewer.run("start_viewing", {{"peerId", host.number()}, {"password", kPassword}});
    EXPECT_TRUE(viewing.is("Viewing")) << describe(viewing) << all_lines(sink_);
    std::printf("honest viewer in after %.0f ms\n", ms_between(asked, Clock::now()));
    EXPECT_TRUE(host.run("is_listening").is(true));
    EXPECT_EQ(starting_with(sink_, "Режим ожидания прерван"), 0u);
    EXPECT_TRUE(viewer.run("disconnect").is(nullptr));
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
    EXPECT_TRUE(host.run("disconnect").is(nullptr));
}

// Someone else holds the host's number on the relay: stand-by is on, but the
// page reads that the server does not have it, and the log says why.
TEST_F(Commands, ARefusedRegistrationShowsAsOffline) {
    adjust_timeouts([](core::runtime::Timeouts& t) { t.reconnect_unit = 50ms; });
    TestRelay relay(loopback_relay());
    AppPeer host(relay.url());
    host.set_password(kPassword);
    auto squatter = core::network::SignalingClient::create(relay.url());
    squatter->set_session_id(host.number());
    squatter->set_registration_proof("not the host's proof");
    ASSERT_TRUE(core::runtime::block_on(squatter->connect()).has_value());
    ASSERT_TRUE(relay.wait_registered(host.number()).has_value());

    ASSERT_TRUE(host.run("go_online").is("Online"));
    EXPECT_TRUE(host.run("is_listening").is(true));
    EXPECT_TRUE(host.run("signaling_online").is(false));
    const std::string why = "Сигналинг не принял регистрацию: number belongs to another identity: register needs its "
                            "proof, следующая попытка через ";
    EXPECT_TRUE(eventually([&] {
        return sink_.contains(Level::Warn, why + "1s") && sink_.contains(Level::Warn, why + "2s");
    })) << all_lines(sink_);
    EXPECT_TRUE(host.run("is_listening").is(true));
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
}

// Ten numbers ask every 0.2 s until the host offers, then never answer; an
// honest viewer still gets in within 15 s.
TEST_F(Commands, TenSilentFloodingNumbersLeaveRoomForAnHonestViewer) {
    auto& [relay, host, viewer] = peers([](core::runtime::Timeouts& t) { t.offer_wait = 10s; });
    ASSERT_TRUE(host.run("go_online").is("Online"));
    ASSERT_TRUE(relay.wait_registered(host.number()).has_value());

    std::vector<std::shared_ptr<core::network::SignalingClient>> flooders;
    for (int i = 0; i < 10; ++i) {
        auto client = core::network::SignalingClient::create(relay.url());
        client->set_session_id(fmt::format("300-000-{:03}", i));
        ASSERT_TRUE(core::runtime::block_on(client->connect()).has_value());
        flooders.push_back(std::move(client));
    }
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const auto end = Clock::now() + 60s;
        // Asking again while offered would end the flooder's own set-up.
        std::vector<bool> offered_to(flooders.size(), false);
        for (int round = 0; !stop && Clock::now() < end; ++round) {
            for (std::size_t i = 0; i < flooders.size(); ++i) {
                if (offered_to[i]) continue;
                json request = {{"attempt", fmt::format("f{}-{}", i, round)}};
                (void)core::runtime::block_on(flooders[i]->send_to(host.number(), "connect-request", request));
            }
            std::this_thread::sleep_for(200ms);
            for (std::size_t i = 0; i < flooders.size(); ++i) {
                for (;;) {
                    auto reply = core::runtime::block_on(
                        core::runtime::with_timeout(1ms, flooders[i]->wait_for_message("offer", host.number())));
                    if (!reply || !*reply) break;
                    if (core::connection::sdp_of(**reply)) offered_to[i] = true;
                }
            }
        }
    });
    ASSERT_TRUE(eventually([&] { return count_of(sink_, "Входящий запрос от 300-000-000") >= 1; }));

    const auto asked = Clock::now();
    bool in = false;
    int tries = 0;
    Answer last;
    while (!in && Clock::now() - asked < 15s) {
        ++tries;
        last = viewer.run("start_viewing", {{"peerId", host.number()}, {"password", kPassword}});
        in = last.is("Viewing");
        if (!in) std::this_thread::sleep_for(100ms);
    }
    const auto took = ms_between(asked, Clock::now());
    stop = true;
    flood.join();
    std::printf("honest viewer in: %s after %.0f ms, %d tries\n", in ? "yes" : "no", took, tries);
    EXPECT_TRUE(in) << describe(last);
    EXPECT_TRUE(host.run("is_listening").is(true));
    EXPECT_TRUE(viewer.run("disconnect").is(nullptr));
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
    EXPECT_TRUE(host.run("disconnect").is(nullptr));
}

// The user's own attempt that fails leaves stand-by reachable: one
// signaling connection serves the program, and the relay delivers to it.
TEST_F(Commands, AFailedAttemptOfTheUsersOwnLeavesStandByReachable) {
    struct Case {
        const char* command;
        json args;
    };
    const std::vector<Case> cases = {
        {"start_viewing", {{"peerId", "999-999-999"}, {"password", kPassword}}},
        {"share_screen", {{"peerId", "999-999-999"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Peers p;
        ASSERT_TRUE(p.host.run("go_online").is("Online"));
        ASSERT_TRUE(p.relay.wait_registered(p.host.number()).has_value());
        auto failed = p.host.run(c.command, c.args);
        EXPECT_TRUE(failed.failed_with("Network error: Сигналинг отказал: peer offline")) << describe(failed);
        EXPECT_TRUE(p.host.run("is_listening").is(true));

        auto viewer = stranger(p.relay, "300-000-001");
        ASSERT_TRUE(viewer);
        const auto asked = Clock::now();
        auto reply = ask(*viewer, p.host.number(), "after-failure");
        EXPECT_TRUE(offered(reply)) << all_lines(sink_);
        std::printf("%s: offer after %.0f ms\n", c.command, ms_between(asked, Clock::now()));
        EXPECT_TRUE(p.host.run("go_offline").is(nullptr));
    }
}

// Strangers on the host's address, each way they can try: an honest viewer
// with the password gets in within 15 s every time, the host never loses its
// answer, and nobody without the password has the screen captured.
TEST_F(Commands, StrangersWithoutThePasswordNeverKeepAnHonestViewerOut) {
    using Stranger = std::function<void(TestRelay&, const std::string& host, int round)>;
    // Every stranger's client stays alive (silent) unless the way says it leaves.
    std::deque<std::shared_ptr<core::network::SignalingClient>> kept;
    std::deque<core::network::PendingDataChannel> channels;
    std::vector<std::shared_ptr<core::network::SignalingClient>> turns;
    const core::network::WebRtcPeer answerer({});
    auto keep = [&](std::shared_ptr<core::network::SignalingClient> c) {
        kept.push_back(std::move(c));
        // The relay takes 64 connections from one address.
        if (kept.size() > 40) kept.pop_front();
    };
    struct Way {
        const char* name;
        Stranger step;
    };
    const std::vector<Way> ways = {
        {"a fresh number per try, silent after the offer",
         [&](TestRelay& relay, const std::string& host, int round) {
             auto c = stranger(relay, fmt::format("301-{:03}-{:03}", round / 1000, round % 1000));
             if (!c) return;
             ask(*c, host, fmt::format("f{}", round));
             keep(std::move(c));
         }},
        {"four numbers taking turns, asking again when refused",
         [&](TestRelay& relay, const std::string& host, int round) {
             if (turns.empty()) {
                 for (int i = 0; i < 4; ++i) turns.push_back(stranger(relay, fmt::format("302-000-{:03}", i)));
             }
             if (auto& c = turns[round % 4]) ask(*c, host, fmt::format("t{}", round));
         }},
        {"leaving right after the offer",
         [&](TestRelay& relay, const std::string& host, int round) {
             auto c = stranger(relay, fmt::format("303-{:03}-{:03}", round / 1000, round % 1000));
             if (c) ask(*c, host, fmt::format("l{}", round));
         }},
        {"opening the channel and sending no password",
         [&](TestRelay& relay, const std::string& host, int round) {
             auto c = stranger(relay, fmt::format("304-{:03}-{:03}", round / 1000, round % 1000));
             if (!c) return;
             const auto tag = fmt::format("c{}", round);
             auto offer = ask(*c, host, tag);
             if (!offered(offer)) return;
             auto answered = core::runtime::block_on(answerer.answer_offer(*core::connection::sdp_of(*offer)));
             if (!answered) return;
             auto answer = core::connection::sdp_payload(answered->sdp, tag);
             (void)core::runtime::block_on(c->send_to(host, "answer", answer));
             channels.push_back(std::move(answered->pending));
             if (channels.size() > 4) channels.pop_front();
             keep(std::move(c));
         }},
        {"flooding connect-requests",
         [&](TestRelay& relay, const std::string& host, int round) {
             if (turns.empty()) turns.push_back(stranger(relay, "305-000-000"));
             if (!turns[0]) return;
             for (int i = 0; i < 100; ++i) {
                 json request = {{"attempt", fmt::format("x{}-{}", round, i)}};
                 (void)core::runtime::block_on(turns[0]->send_to(host, "connect-request", request));
             }
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Peers p;
        ASSERT_TRUE(p.host.run("go_online").is("Online"));
        ASSERT_TRUE(p.relay.wait_registered(p.host.number()).has_value());
        std::atomic<bool> stop{false};
        std::atomic<int> rounds{0};
        std::thread strangers([&] {
            for (int round = 0; !stop; ++round) {
                way.step(p.relay, p.host.number(), round);
                rounds = round + 1;
            }
        });
        // The honest viewer comes once the strangers are at it.
        ASSERT_TRUE(eventually([&] { return starting_with(sink_, "Входящий запрос от 30") >= 1 && rounds >= 8; }, 10000ms));
        EXPECT_TRUE(no_capture(p.host));
        for (int time = 0; time < 2; ++time) {
            Answer last;
            auto took = honest_viewer_in(p.viewer, p.host.number(), last);
            EXPECT_TRUE(took.has_value()) << describe(last);
            std::printf("%s: honest viewer in after %.0f ms\n", way.name, took.value_or(-1));
            EXPECT_TRUE(p.viewer.run("disconnect").is(nullptr));
            EXPECT_TRUE(p.host.run("disconnect").is(nullptr));
        }
        stop = true;
        strangers.join();
        std::printf("%s: %d stranger rounds\n", way.name, rounds.load());
        if (way.name == std::string("flooding connect-requests")) {
            // Refusals and their lines are bounded per sender, not one per request.
            std::size_t about = 0;
            for (const auto& r : sink_.records()) about += r.message.find("305-000-000") != std::string::npos;
            std::printf("%s: %zu host lines for %d requests\n", way.name, about, rounds.load() * 100);
            EXPECT_LT(about * 10, static_cast<std::size_t>(rounds.load()) * 100);
        }
        EXPECT_EQ(starting_with(sink_, "Сессия с " + p.viewer.number() + " не состоялась"), 0u) << all_lines(sink_);
        EXPECT_TRUE(p.host.run("go_offline").is(nullptr));
        kept.clear();
        channels.clear();
        turns.clear();
    }
}

// The partner being set up vanishes right after a refusal went to someone
// else: the bounce of the host's offer is its own, and the host is free at once.
TEST_F(Commands, APartnerThatVanishesDuringTheSetUpFreesTheHostWhateverWasRefusedBefore) {
    auto& [relay, host, viewer] = peers([](core::runtime::Timeouts&) {});
    ASSERT_TRUE(host.run("go_online").is("Online"));
    const auto conn = relay.wait_registered(host.number());
    ASSERT_TRUE(conn.has_value());

    // A stranger gives up after the offer: its number is paused, and its
    // next request is refused (delivered: it is still there).
    auto quitter = stranger(relay, "306-000-000");
    ASSERT_TRUE(quitter);
    auto offer = ask(*quitter, host.number(), "q1");
    ASSERT_TRUE(offered(offer));
    json gave_up = {{"reason", "gave up"}, {"attempt", "q1"}};
    ASSERT_TRUE(core::runtime::block_on(quitter->send_to(host.number(), "answer", gave_up)));
    ASSERT_TRUE(eventually([&] { return starting_with(sink_, "Запросы от 306-000-000 отклоняются") == 1; }))
        << all_lines(sink_);
    auto refused = ask(*quitter, host.number(), "q2");
    ASSERT_TRUE(refused && !offered(refused));

    // A requester already gone: the host's offer bounces.
    const auto asked = Clock::now();
    ASSERT_TRUE(relay->send_text(*conn, request_from("333-333-333", host.number())));
    EXPECT_TRUE(eventually([&] {
        return sink_.contains(Level::Error, "Сессия с 333-333-333 не состоялась: Network error: Сигналинг отказал: peer offline");
    }, 2000ms)) << all_lines(sink_);
    std::printf("host free %.0f ms after the request\n", ms_between(asked, Clock::now()));
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
}

TEST_F(Commands, SharingPreparesCaptureOnceAndOffersTheScreenToAWaitingViewer) {
    TestRelay relay(loopback_relay());
    AppPeer host(relay.url());
    AppPeer viewer(relay.url());

    auto tools = [&] {
        return core::runtime::block_on([](AppState& s) -> core::runtime::Task<std::vector<const void*>> {
            auto m = co_await s.manager->lock();
            co_return std::vector<const void*>{m->capturer.get(), m->encoder.get(), m->injector.get()};
        }(host.state()));
    };
    EXPECT_TRUE(host.run("share_screen", {{"peerId", viewer.number()}}).failed_with("Сначала задайте пароль доступа"));
    const auto prepared = tools();
    EXPECT_TRUE(std::all_of(prepared.begin(), prepared.end(), [](const void* p) { return p != nullptr; }));
    EXPECT_FALSE(relay.wait_registered(host.number(), 0, 100ms).has_value());
    EXPECT_TRUE(host.run("share_screen", {{"peerId", viewer.number()}}).failed_with("Сначала задайте пароль доступа"));
    EXPECT_EQ(tools(), prepared);

    // The viewer asks first (a stand-in holds the host's number for it),
    // then the host offers its screen.
    host.set_password(kPassword);
    auto stand_in = core::network::SignalingClient::create(relay.url());
    stand_in->set_session_id(host.number());
    ASSERT_TRUE(core::runtime::block_on(stand_in->connect()).has_value());
    auto viewing = viewer.call("start_viewing", {{"peerId", host.number()}, {"password", kPassword}});
    ASSERT_TRUE(eventually([&] { return relay_saw(relay, "connect-request"); }));
    auto sharing = host.run("share_screen", {{"peerId", viewer.number()}});
    EXPECT_TRUE(sharing.is("Sharing")) << describe(sharing);
    auto viewed = viewing->wait(10000ms);
    ASSERT_TRUE(viewed.has_value());
    EXPECT_TRUE(viewed->is("Viewing")) << describe(*viewed);
    const auto order = positions(sink_, {"Отдаём экран пиру " + viewer.number(), "Экран отдан пиру " + viewer.number()});
    EXPECT_LT(order[0], order[1]);
    EXPECT_LT(order[1], sink_.records().size());
    EXPECT_TRUE(eventually([&] {
        auto f = viewer.run("next_frame", {{"knownSeq", 0}});
        return f.kind == Answer::Kind::Bytes && f.bytes.size() > 16;
    }, 10000ms));
    EXPECT_TRUE(host.run("is_sharing").is(true));
    EXPECT_TRUE(viewer.run("disconnect").is(nullptr));
    EXPECT_TRUE(host.run("disconnect").is(nullptr));
    EXPECT_TRUE(host.run("is_sharing").is(false));
    EXPECT_EQ(sink_.count("Session disconnected"), 2u);
}

TEST_F(Commands, TheHostEndsAStandBySessionAndStandByGoesOn) {
    TestRelay relay(loopback_relay());
    AppPeer host(relay.url());
    AppPeer viewer(relay.url());
    EXPECT_TRUE(host.run("is_sharing").is(false));
    ASSERT_NO_FATAL_FAILURE(watch_on_stand_by(host, viewer));
    ASSERT_TRUE(eventually([&] { return host.run("is_sharing").is(true); }));

    EXPECT_TRUE(host.run("disconnect").is(nullptr));
    EXPECT_TRUE(host.run("is_sharing").is(false));
    // The viewer's pictures end.
    EXPECT_TRUE(eventually([&] {
        for (const auto& m : sink_.messages(Level::Info)) {
            if (m.starts_with("Приём видео завершён")) return true;
        }
        return false;
    }, 20000ms)) << all_lines(sink_);
    // The viewer's page is told, so it leaves the view instead of showing the
    // last picture as live.
    EXPECT_TRUE(eventually([&] {
        return viewer.run("next_frame", {{"knownSeq", 0}}).gone_with("Connection error: Нет активной сессии");
    }, 5000ms));
    EXPECT_TRUE(host.run("is_listening").is(true));
    // A second partner is served as the first was.
    EXPECT_TRUE(viewer.run("disconnect").is(nullptr));
    auto again = viewer.run("start_viewing", {{"peerId", host.number()}, {"password", kPassword}});
    EXPECT_TRUE(again.is("Viewing")) << describe(again);
    EXPECT_TRUE(eventually([&] { return host.run("is_sharing").is(true); }));
    EXPECT_TRUE(viewer.run("disconnect").is(nullptr));
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
    EXPECT_TRUE(host.run("disconnect").is(nullptr));
}

TEST_F(Commands, AViewThatCannotStartAfterTheLinkIsUpEndsTheSessionOnBothSides) {
    TestRelay relay(loopback_relay());
    AppPeer host(relay.url());
    AppPeer viewer(relay.url());
    viewer.state().make_decoder = [] {
        return core::Result<std::unique_ptr<core::decode::VideoDecoder>>(
            std::unexpected(core::AppError::Decoding("нет кодека")));
    };
    host.set_password(kPassword);
    ASSERT_TRUE(host.run("go_online").is("Online"));
    auto viewing = viewer.run("start_viewing", {{"peerId", host.number()}, {"password", kPassword}});
    EXPECT_TRUE(viewing.failed_with("Decoding error: нет кодека")) << describe(viewing);
    // The host had authorised the viewer: its session ends within 1 s of the
    // viewer's answer, and the viewer keeps nothing to send on.
    EXPECT_TRUE(eventually([&] { return sink_.contains(Level::Info, "Data channel closed, stopping the stream"); },
                           1000ms)) << all_lines(sink_);
    EXPECT_TRUE(host.run("is_sharing").is(false));
    EXPECT_TRUE(viewer.run("send_input", move_to(1, 1)).failed_with("Connection error: Нет активной сессии"));
    EXPECT_TRUE(host.run("is_listening").is(true));
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
    EXPECT_TRUE(host.run("disconnect").is(nullptr));
}

// The page turns stand-by on again as it leaves a session, whichever side
// ended it: the host tells the session's end before stand-by is on.
TEST_F(Commands, ASessionsEndIsToldBeforeStandByComesOnAgain) {
    for (const bool host_ends : {true, false}) {
        SCOPED_TRACE(host_ends ? "the host ends it" : "the viewer ends it");
        Peers& p = peers_.emplace();
        ASSERT_NO_FATAL_FAILURE(watch_on_stand_by(p.host, p.viewer));
        ASSERT_TRUE(eventually([&] { return p.host.run("is_sharing").is(true); }));
        sink_.clear();
        // As the host's page: it leaves the view once the session is no
        // longer shown, and turns stand-by on at once. The viewer's own end
        // is told by its disconnect, before.
        auto ending = host_ends ? p.host.call("disconnect") : nullptr;
        if (!host_ends) {
            EXPECT_TRUE(p.viewer.run("disconnect").is(nullptr));
        }
        ASSERT_TRUE(eventually([&] { return p.host.run("is_sharing").is(false); }));
        EXPECT_TRUE(p.host.run("go_online").is("Online"));
        if (ending) {
            ASSERT_TRUE(ending->wait(10000ms).has_value());
        }
        const std::size_t ends = host_ends ? 1 : 2;
        const auto messages = sink_.messages();
        const auto on = std::find(messages.begin(), messages.end(), "Режим ожидания включён");
        ASSERT_NE(on, messages.end());
        EXPECT_EQ(static_cast<std::size_t>(std::count(messages.begin(), on, "Session disconnected")), ends)
            << all_lines(sink_);
        EXPECT_TRUE(p.viewer.run("disconnect").is(nullptr));
        EXPECT_TRUE(p.host.run("go_offline").is(nullptr));
    }
}

TEST_F(Commands, InputAndStartsWaitingForTheLockEndWithTheDisconnect) {
    TestRelay relay(loopback_relay());
    AppPeer host(relay.url());
    AppPeer viewer(relay.url());
    core::test::XObserver observer;
    ASSERT_NO_FATAL_FAILURE(watch_on_stand_by(host, viewer));
    ASSERT_TRUE(viewer.run("send_input", move_to(10, 20)).is(nullptr));
    ASSERT_TRUE(eventually([&] { return observer.pointer() == std::pair{10, 20}; }));

    // Something holds the viewer's manager while input, a start and then
    // the disconnect queue behind it.
    auto held = viewer.state().manager->try_lock();
    ASSERT_TRUE(held.has_value());
    std::vector<std::shared_ptr<Call>> inputs;
    for (int i = 0; i < 5; ++i) inputs.push_back(viewer.call("send_input", move_to(300 + i, 400)));
    auto start = viewer.call("start_viewing", {{"peerId", host.number()}, {"password", kPassword}});
    std::this_thread::sleep_for(100ms);
    auto ended = viewer.call("disconnect");
    std::this_thread::sleep_for(100ms);
    held.reset();

    for (auto& input : inputs) {
        auto answer = input->wait(5000ms);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->failed_with("Connection error: Нет активной сессии")) << describe(*answer);
    }
    auto started = start->wait(5000ms);
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->failed_with("Connection error: Подключение отменено")) << describe(*started);
    auto done = ended->wait(5000ms);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->is(nullptr));
    // The host's end of the channel closes after anything sent on it.
    ASSERT_TRUE(eventually([&] { return sink_.contains(Level::Info, "Data channel closed, stopping the stream"); },
                           20000ms));
    // Time for an event already received to be injected.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(observer.pointer(), (std::pair{10, 20}));
    EXPECT_EQ(count_of(sink_, "Подключаемся к экрану пира " + host.number()), 2u);
    EXPECT_EQ(count_of(sink_, "Экран отдан " + viewer.number()), 1u);
    EXPECT_TRUE(host.run("go_offline").is(nullptr));
    EXPECT_TRUE(host.run("disconnect").is(nullptr));
}

TEST_F(Commands, SharingWithoutADisplayInstallsNothing) {
    TestRelay relay(loopback_relay());
    core::test::EnvGuard env;
    env.unset("DISPLAY");
    AppPeer host(relay.url());
    host.set_password(kPassword);
    auto refused = host.run("share_screen", {{"peerId", "123-456-789"}});
    EXPECT_EQ(refused.kind, Answer::Kind::Failure);
    EXPECT_EQ(refused.text.rfind("Capture error: ", 0), 0u) << refused.text;
    auto empty = core::runtime::block_on([](AppState& s) -> core::runtime::Task<bool> {
        auto m = co_await s.manager->lock();
        co_return !m->capturer && !m->encoder && !m->injector && !m->signaling;
    }(host.state()));
    EXPECT_TRUE(empty);
}

TEST_F(Commands, DisconnectEndsAViewerWaitingForTheOfferAndOthersAnswerMeanwhile) {
    TestRelay relay(loopback_relay());
    AppPeer viewer(relay.url());
    auto silent = core::network::SignalingClient::create(relay.url());
    silent->set_session_id("777-777-777");
    ASSERT_TRUE(core::runtime::block_on(silent->connect()).has_value());

    auto viewing = viewer.call("start_viewing", {{"peerId", "777-777-777"}, {"password", kPassword}});
    ASSERT_TRUE(eventually([&] { return relay_saw(relay, "connect-request"); }));
    auto frame = viewer.run("next_frame", {{"knownSeq", 0}}, 1000ms);
    EXPECT_EQ(frame.kind, Answer::Kind::Bytes);
    EXPECT_TRUE(frame.bytes.empty());
    EXPECT_TRUE(viewer.run("get_session_id", json::object(), 1000ms).is(viewer.number()));
    EXPECT_FALSE(viewing->answered());

    const auto asked = Clock::now();
    auto ended = viewer.call("disconnect");
    auto cancelled = viewing->wait(1000ms);
    auto done = ended->wait(1000ms);
    ASSERT_TRUE(cancelled.has_value());
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(cancelled->failed_with("Connection error: Подключение отменено")) << describe(*cancelled);
    EXPECT_TRUE(done->is(nullptr));
    EXPECT_LE(cancelled->at, done->at);
    EXPECT_LT(ms_between(asked, done->at), 100.0);
    EXPECT_EQ(sink_.count("Session disconnected"), 0u);
}

TEST_F(Commands, DisconnectDuringRegistrationEndsTheAttemptWhenRegistrationEnds) {
    // No ice-config from this relay: registration waits its whole limit.
    TestRelay relay;
    adjust_timeouts([](core::runtime::Timeouts& t) { t.ice_config = 800ms; });
    AppPeer viewer(relay.url());
    auto silent = core::network::SignalingClient::create(relay.url());
    silent->set_session_id("777-777-777");
    ASSERT_TRUE(core::runtime::block_on(silent->connect()).has_value());

    auto viewing = viewer.call("start_viewing", {{"peerId", "777-777-777"}, {"password", kPassword}});
    ASSERT_TRUE(relay.wait_registered(viewer.number()).has_value());
    auto ended = viewer.call("disconnect");
    auto cancelled = viewing->wait(3000ms);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(cancelled->failed_with("Connection error: Подключение отменено")) << describe(*cancelled);
    auto done = ended->wait(1000ms);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->is(nullptr));
    EXPECT_FALSE(relay_saw(relay, "connect-request"));
}

}  // namespace
}  // namespace remote_desktop_app::test
