/*
 * Exercises the next_frame command against a live session whose latest-picture slot the test fills
 * itself. Each ask runs the command on its own thread and times it. An answer holds the frame
 * reply bytes, or empty bytes when the wait bound passes or the session ends. The tests pin down
 * the rules: a stored sequence number that differs from knownSeq is answered at once, and an
 * unchanged one waits until a newer picture is put. A change of the shown width and height resends
 * the held picture at the new size at once.
 */
#include "call_support.hpp"

#include "runtime/time.hpp"
#include "stream/latest_frame.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace remote_desktop_app::commands {
namespace {

namespace core = remote_desktop_core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

core::decode::DecodedFrame picture(std::uint32_t width, std::uint32_t height) {
    // A flat grey RGBA picture, every byte 128.
    return {std::vector<std::uint8_t>(std::size_t{width} * height * 4, 128), 0, width, height};
}

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    // Reads n bytes from offset at, least significant first, as the reply header stores them.
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
}

// The width and height of a reply's JPEG.
std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& reply) {
    int width = 0, height = 0, sub = 0, colours = 0;
    tjhandle h = tjInitDecompress();
    // Skips the 16-byte header; a JPEG whose header cannot be read gives {-1, -1}.
    const int read = tjDecompressHeader3(h, reply.data() + 16, static_cast<unsigned long>(reply.size() - 16), &width,
                                         &height, &sub, &colours);
    tjDestroy(h);
    if (read != 0) return {-1, -1};
    return {width, height};
}

struct Answer {
    std::optional<Outcome> outcome;
    double ms = 0;
    const std::vector<std::uint8_t>* bytes() const {
        // Non-null only for a successful outcome that holds bytes; a failure or a missing outcome
        // gives nullptr.
        return outcome && *outcome ? std::get_if<std::vector<std::uint8_t>>(&**outcome) : nullptr;
    }
};

// A viewing state whose picture slot the test fills by hand.
class NextFrame : public ::testing::Test {
protected:
    void SetUp() override {
        core::connection::RemoteSession session;
        // The tests then put pictures into latest and expect next_frame to see them through this
        // session.
        session.latest.emplace(latest);
        // Installs the session, behind an AsyncMutex, as the state's live one before any ask.
        fixture.state->live->exchange(
            std::make_shared<core::runtime::AsyncMutex<core::connection::RemoteSession>>(std::move(session)));
    }

    std::future<Answer> ask(std::string body) {
        // body is captured by value so the thread keeps its own copy; the call gets a 10 s bound
        // of its own.
        return std::async(std::launch::async, [this, body] {
            const auto start = Clock::now();
            auto r = test::call(fixture.state, "next_frame", body, 10s);
            return Answer{std::move(r.outcome), std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
        });
    }

    // The ask for `body` is still waiting after `still` (`why` if not), and
    // once `newer` is stored it is answered with a picture.
    void answered_once_stored(const std::string& body, std::chrono::milliseconds still, const char* why,
                              core::decode::DecodedFrame newer, Answer& answer) {
        auto waiting = ask(body);
        // The ask must still be pending after still, so an answer that comes before the newer
        // picture fails here with why.
        EXPECT_EQ(waiting.wait_for(still), std::future_status::timeout) << why;
        latest.put(std::move(newer));
        // After the put, the answer must come within 2 s.
        ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
        answer = waiting.get();
        ASSERT_NE(answer.bytes(), nullptr);
    }

    // Long enough that a wait ending early is no coincidence.
    core::runtime::ScopedTimeouts limits_{[] {
        core::runtime::Timeouts t;
        t.frame_wait = 3s;
        return t;
    }()};
    test::StateFixture fixture;
    // The picture slot the session reads; each put advances its sequence number, starting at 1 for
    // the first picture.
    core::stream::LatestFrame latest;
};

TEST_F(NextFrame, AWaitForANewerPictureEndsWhenItIsStored) {
    // Stored as seq 1, so knownSeq 1 waits and the 48x16 picture put next becomes seq 2.
    latest.put(picture(64, 32));
    Answer answer;
    ASSERT_NO_FATAL_FAILURE(
        answered_once_stored(R"({"knownSeq":1})", 100ms, "answered before a newer picture", picture(48, 16), answer));
    ASSERT_GE(answer.bytes()->size(), 16u);
    EXPECT_EQ(le(*answer.bytes(), 0, 8), 2u);
    EXPECT_EQ(le(*answer.bytes(), 8, 4), 48u);
    // A picture the page has not seen is answered at once.
    const Answer other = ask(R"({"knownSeq":7})").get();
    ASSERT_NE(other.bytes(), nullptr);
    EXPECT_EQ(le(*other.bytes(), 0, 8), 2u);
    // Under a second, far below the 3 s bound, shows that no wait happened.
    EXPECT_LT(other.ms, 1000.0);
}

TEST_F(NextFrame, AWaitWithoutANewerPictureIsEmptyAtTheBound) {
    core::runtime::Timeouts t;
    t.frame_wait = 150ms;
    core::runtime::ScopedTimeouts shorter(t);
    // Before the first picture, then with the page holding it.
    for (const char* body : {R"({"knownSeq":0})", R"({"knownSeq":1})"}) {
        const Answer answer = ask(body).get();
        ASSERT_NE(answer.bytes(), nullptr) << body;
        EXPECT_TRUE(answer.bytes()->empty()) << body;
        EXPECT_GE(answer.ms, 150.0) << body;
        EXPECT_LT(answer.ms, 2500.0) << body;
        latest.put(picture(8, 8));
    }
}

TEST_F(NextFrame, DisconnectEndsAWaitAtOnce) {
    latest.put(picture(8, 8));
    auto waiting = ask(R"({"knownSeq":1})");
    // Still pending, because seq 1 is the picture the page already holds.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    auto ended = test::call(fixture.state, "disconnect", "{}", 2s);
    ASSERT_TRUE(ended.outcome.has_value());
    // Disconnect must end the pending wait within a second, well before the 3 s bound.
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready) << "still waiting after disconnect";
    const Answer answer = waiting.get();
    ASSERT_NE(answer.bytes(), nullptr);
    EXPECT_TRUE(answer.bytes()->empty());
    EXPECT_LT(answer.ms, 2000.0);
}

TEST_F(NextFrame, TheShownSizeScalesThePictureButNotTheHeader) {
    latest.put(picture(640, 480));
    struct Case {
        const char* body;
        std::string failure;  // empty: a 640x480 reply
    };
    // Width and height go together: giving only one fails on the missing key, and a negative value
    // fails to parse as u32.
    const std::vector<Case> cases = {
        {R"({"knownSeq":0,"width":320,"height":240})", ""},
        {R"({"knownSeq":0,"width":320})",
         "invalid args `height` for command `next_frame`: command next_frame missing required key height"},
        {R"({"knownSeq":0,"height":-1,"width":2})",
         "invalid args `height` for command `next_frame`: invalid value: integer `-1`, expected u32 at line 1 column 25"},
    };
    for (const auto& c : cases) {
        const Answer answer = ask(c.body).get();
        ASSERT_TRUE(answer.outcome.has_value()) << c.body;
        if (!c.failure.empty()) {
            // The outcome exists but holds a failure, whose text is compared.
            ASSERT_FALSE(answer.outcome->has_value()) << c.body;
            EXPECT_EQ(answer.outcome->error().text, c.failure);
            continue;
        }
        ASSERT_NE(answer.bytes(), nullptr) << c.body;
        ASSERT_GT(answer.bytes()->size(), 16u);
        // The header keeps the stored 640x480 while the JPEG is 320x240.
        EXPECT_EQ(le(*answer.bytes(), 8, 4), 640u);
        EXPECT_EQ(le(*answer.bytes(), 12, 4), 480u);
        int width = 0, height = 0, sub = 0, colours = 0;
        tjhandle h = tjInitDecompress();
        const int read = tjDecompressHeader3(h, answer.bytes()->data() + 16,
                                             static_cast<unsigned long>(answer.bytes()->size() - 16), &width, &height,
                                             &sub, &colours);
        tjDestroy(h);
        ASSERT_EQ(read, 0);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
    }
}

// The window changed while the screen stood still: the picture the page
// holds comes again at once at the new size, and then the wait is as before.
TEST_F(NextFrame, AHeldPictureComesAgainAtOnceAtANewShownSize) {
    latest.put(picture(640, 480));
    const struct {
        const char* body;
        std::pair<int, int> jpeg;
    } steps[] = {
        {R"({"knownSeq":0,"width":320,"height":240})", {320, 240}},
        {R"({"knownSeq":1,"width":160,"height":120})", {160, 120}},
        {R"({"knownSeq":1})", {640, 480}},
        {R"({"knownSeq":1,"width":320,"height":240})", {320, 240}},
    };
    for (const auto& step : steps) {
        const Answer answer = ask(step.body).get();
        ASSERT_NE(answer.bytes(), nullptr) << step.body;
        ASSERT_GT(answer.bytes()->size(), 16u) << step.body;
        EXPECT_EQ(le(*answer.bytes(), 0, 8), 1u) << step.body;
        EXPECT_EQ(jpeg_size(*answer.bytes()), step.jpeg) << step.body;
        EXPECT_LT(answer.ms, 1000.0) << step.body;
    }
    // Asked again at the size it came at, the page waits for a newer picture.
    Answer newer;
    // Same size as the last reply, so this ask waits until the put stores seq 2.
    ASSERT_NO_FATAL_FAILURE(answered_once_stored(R"({"knownSeq":1,"width":320,"height":240})", 300ms,
                                                 "the same picture again at the same size", picture(64, 32), newer));
    ASSERT_GT(newer.bytes()->size(), 16u);
    EXPECT_EQ(le(*newer.bytes(), 0, 8), 2u);
}

}  // namespace
}  // namespace remote_desktop_app::commands
