/*
 * Drives XdoInjector's clipboard against a private Xvfb server, with the xclip tool acting as a
 * second X client on the CLIPBOARD selection. Child spawns xclip with its standard input and
 * output on pipes. xclip_out reads the selection in one target. ClipboardTest::xclip_in makes
 * xclip own the selection and waits, through XObserver, until the owner changes. The tests cover
 * text that outlives the injector, the offered targets, Latin-1 conversion, large incremental
 * transfers, size and empty-clipboard failures, and reconnecting to whatever DISPLAY is current.
 */
#include "input/xdo_injector.hpp"

#include "support/env_guard.hpp"
#include "support/xvfb.hpp"
#include "x_observer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared so that posix_spawnp can hand the test's current environment, DISPLAY included, to each
// child.
extern char** environ;

namespace {

using namespace remote_desktop_core;
using input::InputEvent;
using input::XdoInjector;

// A child process with its standard input and output on pipes.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int in[2], out[2];
        // All four ends are close-on-exec so no later child inherits them; the dup2 copies placed
        // at 0 and 1 do not carry that flag, so the child keeps them.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child's standard error is discarded; the tests judge xclip only by its standard
        // output and exit status.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        // The std::string::data() used here is the non-const one, and the strings in args stay
        // alive until posix_spawnp has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends were closed just above; if out[1] stayed open here, read in finish
        // would never see end of file.
        input_ = in[1];
        output_ = out[0];
        // posix_spawnp returns the error number itself rather than setting errno, which is why rc
        // goes to strerror.
        if (rc != 0) throw std::runtime_error(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
    }
    ~Child() {
        close_input();
        if (output_ >= 0) ::close(output_);
        // finish resets pid_ to -1, so a child that has already been reaped is not signalled or
        // waited on again.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void write_and_close(const std::string& text) {
        // write may take only part of the text, so the loop advances by what was written; large
        // texts block until xclip has drained the pipe.
        for (std::size_t done = 0; done < text.size();) {
            const auto n = ::write(input_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("write to child failed");
            done += static_cast<std::size_t>(n);
        }
        // Closing input gives xclip end of file, which is what lets it take the selection and
        // serve the text.
        close_input();
    }

    // Everything the child writes until it exits (within the limit), and its status.
    std::pair<std::string, int> finish(std::chrono::seconds limit = std::chrono::seconds(10)) {
        // Closes standard input first, so a child that is still reading its input can finish.
        close_input();
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{output_, POLLIN, 0};
            // The remaining time is recomputed on each pass; a poll timeout or poll error both
            // count as the child not finishing.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "child did not finish in time";
                break;
            }
            const auto n = ::read(output_, buffer, sizeof buffer);
            // A return of 0 means the child closed its output, normally because it exited.
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        int status = -1;
        ::waitpid(pid_, &status, 0);
        // Marks the child as reaped so the destructor skips kill and waitpid.
        pid_ = -1;
        return {text, status};
    }

private:
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// The exit status is checked with EXPECT, so the text is still returned to the caller when xclip
// fails.
std::string xclip_out(const std::string& target = "UTF8_STRING") {
    Child xclip({"xclip", "-o", "-selection", "clipboard", "-t", target});
    auto [text, status] = xclip.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xclip -o exit status " << status;
    return text;
}

class ClipboardTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
        // This checks a fixed path, while Child finds the program through PATH.
        if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
        // The server is started before the observer and the injector connect to it. Because xvfb_
        // is declared first, it is destroyed after both of them.
        xvfb_.emplace();
        observer_ = std::make_unique<test::XObserver>();
        auto created = XdoInjector::create();
        ASSERT_TRUE(created) << created.error().to_string();
        injector_ = std::make_unique<XdoInjector>(std::move(*created));
    }

    // Starts `xclip -i` holding `text` and waits until it owns the clipboard.
    std::unique_ptr<Child> xclip_in(const std::string& text) {
        // The owner is recorded before xclip starts, so taken only turns true once a different
        // client owns the selection; the injector may already own it.
        const auto before = observer_->clipboard_owner();
        const auto taken = [&] {
            const auto now = observer_->clipboard_owner();
            return now != 0 && now != before;
        };
        // -quiet keeps xclip in the foreground, where it serves requests until it loses the
        // selection or the destructor terminates it.
        auto xclip = std::make_unique<Child>(std::vector<std::string>{"xclip", "-i", "-quiet", "-selection", "clipboard"});
        xclip->write_and_close(text);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!taken() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // EXPECT rather than ASSERT, so the child is still returned and cleaned up if xclip never
        // took ownership.
        EXPECT_TRUE(taken());
        return xclip;
    }

    std::optional<test::Xvfb> xvfb_;
    std::unique_ptr<test::XObserver> observer_;
    std::unique_ptr<XdoInjector> injector_;
};

TEST_F(ClipboardTest, SetTextIsServedToOtherClientsAfterTheCallAndTheInjectorAreGone) {
    const std::string text = "Привет, мир ✓ \"quoted\"\nline two";
    ASSERT_TRUE(injector_->clipboard_set(text));
    EXPECT_EQ(xclip_out(), text);
    // The selection is still served after the injector is destroyed, so the clipboard text does
    // not depend on that object living.
    injector_.reset();
    EXPECT_EQ(xclip_out(), text);
}

TEST_F(ClipboardTest, OffersTargetsUtf8AndLatin1) {
    ASSERT_TRUE(injector_->clipboard_set("héllo ж"));
    const auto targets = xclip_out("TARGETS");
    for (const char* target : {"TARGETS", "UTF8_STRING", "STRING"}) {
        EXPECT_NE(targets.find(target), std::string::npos) << targets;
    }
    // é exists in Latin-1 as byte 0xE9, but ж has no Latin-1 form and comes back as '?'.
    EXPECT_EQ(xclip_out("STRING"), "h\xE9llo ?");
}

TEST_F(ClipboardTest, ClipboardSetEventReplacesTheText) {
    ASSERT_TRUE(injector_->inject({InputEvent::ClipboardSet{"first"}}));
    ASSERT_TRUE(injector_->inject({InputEvent::ClipboardSet{"second ж"}}));
    EXPECT_EQ(xclip_out(), "second ж");
}

TEST_F(ClipboardTest, GetReturnsTextSetByAnotherClient) {
    ASSERT_TRUE(injector_->clipboard_set("ours"));
    auto xclip = xclip_in("from xclip ж 2");
    const auto got = injector_->clipboard_get();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, "from xclip ж 2");
    EXPECT_EQ(xclip_out(), "from xclip ж 2");
}

TEST_F(ClipboardTest, GetReadsBackOwnText) {
    ASSERT_TRUE(injector_->clipboard_set("Съешь же ещё"));
    const auto got = injector_->clipboard_get();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, "Съешь же ещё");
}

TEST_F(ClipboardTest, LargeTextsTravelBothWays) {
    std::string big;
    while (big.size() < 3'000'000) big += "строка " + std::to_string(big.size()) + "\n";
    ASSERT_TRUE(injector_->clipboard_set(big));
    EXPECT_EQ(xclip_out(), big);
    // xclip hands over texts of this size in pieces (INCR).
    auto xclip = xclip_in(big + "!");
    const auto got = injector_->clipboard_get();
    ASSERT_TRUE(got) << got.error().to_string();
    // Comparing sizes first, then using EXPECT_TRUE on ==, keeps a failure from printing megabytes
    // of text.
    EXPECT_EQ(got->size(), big.size() + 1);
    EXPECT_TRUE(*got == big + "!");
}

// Texts are served in one piece; one beyond the server's request size is refused.
TEST_F(ClipboardTest, TextTooLargeForOneTransferIsASetFailure) {
    // Setting "kept" first lets the end of the test show that a refused set leaves the earlier
    // text in place.
    ASSERT_TRUE(injector_->clipboard_set("kept"));
    const auto set = injector_->clipboard_set(std::string(20'000'000, 'x'));
    ASSERT_FALSE(set);
    // rfind with position 0 is a prefix test: it equals 0 only when the message starts with the
    // given text.
    EXPECT_EQ(set.error().to_string().rfind("Input error: Clipboard set failed: the text of 20000000 bytes is larger", 0), 0u)
        << set.error().to_string();
    EXPECT_EQ(xclip_out(), "kept");
}

TEST_F(ClipboardTest, EmptyClipboardIsAGetFailure) {
    // Nothing has set the clipboard on this fresh server, so the selection has no owner.
    const auto got = injector_->clipboard_get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Input error: Clipboard get failed: the clipboard is empty");
}

TEST_F(ClipboardTest, EachOperationOpensItsOwnHandleOnTheCurrentDisplay) {
    test::EnvGuard env;
    // No server runs on :65000. The injector was created in SetUp on the working display, so both
    // failures show that clipboard calls connect again using the current DISPLAY.
    env.set("DISPLAY", ":65000");
    const auto set = injector_->clipboard_set("x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().to_string(),
              "Input error: Clipboard init failed: cannot connect to X display :65000: the connection failed");
    const auto get = injector_->clipboard_get();
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().to_string(),
              "Input error: Clipboard init failed: cannot connect to X display :65000: the connection failed");
}

}  // namespace
