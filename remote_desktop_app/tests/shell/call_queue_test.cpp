/*
 * Tests that the call queue takes each command's JSON body without blocking submit, dispatches
 * calls on the main thread in the order they were submitted, refuses bodies over kMaxCallBody
 * without draining them, and accepts a body of exactly that size. The fixture wires a CallQueue to
 * a dispatcher that records each call's arguments and echoes them back. submit() attaches a
 * responder that stores "status body" strings in seen.answers. Dispatch and answers only happen
 * while answered() spins the default GLib main context, so every test must call it before checking
 * results.
 */
#include "shell/call_queue.hpp"

#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace remote_desktop_app::shell {
namespace {

using namespace std::chrono_literals;

// What reached the dispatcher and what the page got back.
struct Seen {
    std::vector<std::string> dispatched;  // "echo" arguments, as JSON
    std::vector<std::string> answers;
    bool off_main = false;                // a dispatch away from the main thread
};

class CallQueueTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, a write into a pipe whose reader is gone fails instead of killing the
    // process, which lets the oversize test's writer stop.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

    void submit(GInputStream* body) {
        // Renders each outcome with to_reply and records the status, a space and the body text,
        // e.g. 200 {"n":1}.
        commands::Responder responder("echo", [this](commands::Outcome o) {
            const auto reply = to_reply(o);
            seen.answers.push_back(std::to_string(reply.status) + " " + std::string(reply.body.begin(), reply.body.end()));
        });
        queue.submit("echo", body, std::move(responder));
    }

    // Runs the main loop until `n` answers came, within a bound.
    bool answered(std::size_t n) {
        // The twenty-second bound turns a lost answer into a failed test rather than a hang.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (seen.answers.size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Runs one non-blocking iteration; when nothing was pending, the || branch sleeps 500
            // µs so the loop does not spin hot.
            g_main_context_iteration(nullptr, FALSE) || (g_usleep(500), true);
        }
        return true;
    }

    // Taken when the fixture is built, on the thread that runs the test, so each dispatch can be
    // compared with it.
    const std::thread::id main_thread = std::this_thread::get_id();
    Seen seen;
    const AccessList access = AccessList::build();
    // Answers synchronously with the call's own arguments and returns true, so each call yields
    // one 200 answer whose body is its argument JSON.
    CallQueue queue{[this](commands::Call& call) {
                        // Sticky: once any dispatch runs on another thread the flag stays true.
                        seen.off_main = seen.off_main || std::this_thread::get_id() != main_thread;
                        seen.dispatched.push_back(call.args.to_json().dump());
                        call.responder.answer(commands::Value(call.args.to_json()));
                        return true;
                    },
                    access};
};

GInputStream* memory_stream(const std::string& text) {
    // The stream owns a g_memdup2 copy freed by g_free, so the caller's string may go away after
    // submit.
    return g_memory_input_stream_new_from_data(g_memdup2(text.data(), text.size()), static_cast<gssize>(text.size()), g_free);
}

TEST_F(CallQueueTest, AWaitingBodyHoldsUpNeitherTheWindowNorTheOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::mutex m;
    std::condition_variable cv;
    bool submitted = false;
    bool submitted_before_body = false;
    // Holds the first body back until both submits have returned; if submit read the pipe on the
    // calling thread, this wait would time out and submitted_before_body would be false.
    std::thread writer([&] {
        std::unique_lock lock(m);
        // Bounded, so a submit that reads on the calling thread fails instead of hanging.
        submitted_before_body = cv.wait_for(lock, 10s, [&] { return submitted; });
        lock.unlock();
        const std::string body = R"({"n":1})";
        EXPECT_EQ(::write(fds[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ::close(fds[1]);
    });
    // TRUE hands the read end to the stream, which closes it when released.
    submit(g_unix_input_stream_new(fds[0], TRUE));
    // A small body ready at once still waits for the call before it.
    submit(memory_stream(R"({"n":2})"));
    {
        std::lock_guard lock(m);
        submitted = true;
    }
    cv.notify_one();
    ASSERT_TRUE(answered(2));
    writer.join();
    EXPECT_TRUE(submitted_before_body);
    // Dispatch follows submission order even though the second body was complete long before the
    // first.
    EXPECT_EQ(seen.dispatched, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
    EXPECT_EQ(seen.answers, (std::vector<std::string>{R"(200 {"n":1})", R"(200 {"n":2})"}));
    EXPECT_FALSE(seen.off_main);
}

TEST_F(CallQueueTest, ABodyOverTheLimitIsRefusedWithoutReadingTheRest) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        // 64 MiB of one JSON string, until the reader closes its end.
        std::string chunk(64 * 1024, 'a');
        // Only the first chunk opens the JSON string; later chunks are plain 'a's, so the body
        // stays one unterminated string value.
        chunk.replace(0, 6, R"({"x":")");
        for (int i = 0; i < 1024; ++i) {
            const ssize_t n = ::write(fds[1], chunk.data(), chunk.size());
            // Once the queue drops the stream and its read end closes, write fails because SIGPIPE
            // is ignored, and the loop ends.
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
            chunk.assign(chunk.size(), 'a');
        }
        ::close(fds[1]);
    });
    submit(g_unix_input_stream_new(fds[0], TRUE));
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(seen.answers, (std::vector<std::string>{"400 Command echo refused: its arguments are larger than 1 MiB"}));
    EXPECT_TRUE(seen.dispatched.empty());
    // The stream is released with the answer; the writer then stops.
    writer.join();
    // The bound allows kMaxCallBody plus 512 KiB held in buffers, far below the 64 MiB offered, so
    // reading stopped near the limit.
    EXPECT_LT(written.load(), kMaxCallBody + 512 * 1024);
}

TEST_F(CallQueueTest, ReadsAWholeBodyUpToTheLimit) {
    // Six bytes of {"x":", kMaxCallBody - 8 'a's and the two closing bytes give exactly
    // kMaxCallBody.
    const std::string at_limit = R"({"x":")" + std::string(kMaxCallBody - 8, 'a') + R"("})";
    ASSERT_EQ(at_limit.size(), kMaxCallBody);
    submit(memory_stream(at_limit));
    // A null body is answered as arguments that are not a JSON object.
    submit(nullptr);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(seen.answers[0], "200 " + at_limit);
    EXPECT_EQ(seen.answers[1], "400 Command echo refused: its arguments are not a JSON object");
}

}  // namespace
}  // namespace remote_desktop_app::shell
