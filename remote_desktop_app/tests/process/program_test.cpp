/*
 * Runs the built program as a child process in controlled environments and checks its exit status,
 * its stderr text and the form of its log lines. Under a virtual X display it also checks its
 * window, its WebKit child processes and their threads. Program spawns a command with exactly the
 * given environment in a new process group, sends stdout and stderr to files, and lets a test poll
 * for the exit status; its destructor kills the whole group if no status was collected.
 * ProgramTest gives each test a fresh home and run directory. The X tests find the window by
 * polling xdotool through capture and eventually, then probe it with command-line X tools.
 */
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace remote_desktop_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, because the
// unopened buffer supplies nothing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Output of a shell command line.
std::string capture(const std::string& command) {
    std::string out;
    // The command line runs through /bin/sh, so callers can prefix DISPLAY= and add 2>/dev/null;
    // only stdout is kept, and the exit status is dropped.
    FILE* pipe = ::popen(command.c_str(), "r");
    // A failed popen gives an empty string, the same result as a command that printed nothing.
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The program (or `command`) started with exactly `env` in a process group
// of its own, its output going to files.
class Program {
public:
    // envp and argv point into the buffers of `entries` and `command`, so both must stay alive
    // until posix_spawn returns. posix_spawn takes argv[0] as a path and does not search PATH, so
    // the command's first word must be a path.
    Program(const std::map<std::string, std::string>& env, const fs::path& dir,
            std::vector<std::string> command = {RDA_PROGRAM})
        : out_(dir / "stdout"), err_(dir / "stderr") {
        std::vector<std::string> entries;
        for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both files are truncated at each start, so a Program that reuses a directory, as `third`
        // does with second_dir, overwrites the earlier output.
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 makes the child the leader of a new group whose id equals its pid, so
        // kill(-pid_) in the destructor reaches the child and everything it started in that group.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // On a failed spawn pid_ is -1, so the destructor sends no signal.
        if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        // Only a child whose status was never collected is killed and reaped; after wait() has
        // reaped it, its pid no longer belongs to this child.
        if (pid_ > 0 && !status_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The exit status, or none when it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        // Polls with WNOHANG every 10 ms instead of blocking, so the limit is respected.
        const auto end = std::chrono::steady_clock::now() + limit;
        // The status is cached once seen, so later calls return at once without calling waitpid on
        // an already reaped pid.
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal is reported as 128 plus the signal number, as a shell does;
                // for example SIGKILL (9) gives 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A log line: a UTC timestamp with microseconds, a level padded to five characters (hence the
// leading space before INFO and WARN), a target of remote_desktop_app or remote_desktop_core with
// optional ::module parts, then a non-empty message.
const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) remote_desktop_(app|core)(::[a-z_]+)*: .+$)");

// Removes ANSI colour sequences such as ESC[1;31m and ESC[0m, so coloured lines can still be
// matched against kLine.
std::string strip_colour(const std::string& line) { return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), ""); }

// Splits text at newlines; a trailing newline adds no empty last line, and empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ProgramTest : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME points into this test's own home, so every test starts with no
    // configuration; NO_COLOR=1 keeps escape codes out of the output files.
    std::map<std::string, std::string> base_env() const {
        return {{"PATH", "/usr/bin:/bin"}, {"XDG_CONFIG_HOME", (home.path() / "config").string()}, {"NO_COLOR", "1"}};
    }
    remote_desktop_core::test::TempDir home;
    remote_desktop_core::test::TempDir run_dir;
};

// With XDG_CONFIG_HOME removed and no HOME set, the program must exit 1 with a single stderr line
// and write nothing to stdout.
TEST_F(ProgramTest, WithoutAHomeDirectoryItFailsBeforeAnyWindow) {
    auto env = base_env();
    env.erase("XDG_CONFIG_HOME");
    Program p(env, run_dir.path());
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_EQ(p.err(), "Не удалось прочитать конфиг Morvik: Connection error: Не найден домашний каталог пользователя\n");
    EXPECT_EQ(p.out(), "");
}

// A truncated identity file must make start-up fail with status 1 and must keep its exact bytes
// afterwards, so a file the program cannot parse is never rewritten.
TEST_F(ProgramTest, ADamagedIdentityFileIsReportedAndLeftAlone) {
    const auto file = home.path() / "config" / "morvik" / "identity.json";
    fs::create_directories(file.parent_path());
    const std::string damaged = "{\"session_id\": \"004-512-078\", \"password_hash\": ";
    std::ofstream(file) << damaged;
    Program p(base_env(), run_dir.path());
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_TRUE(p.err().starts_with("Не удалось прочитать конфиг Morvik: Connection error: Конфиг повреждён: ")) << p.err();
    EXPECT_TRUE(p.err().ends_with("\n"));
    EXPECT_EQ(read_file(file), damaged);
}

// No DISPLAY is set, so the shell exits with 101; every line logged before that must still match
// kLine once colour codes are stripped.
TEST_F(ProgramTest, WithoutADisplayTheShellFailsWith101AndTheLogIsWellFormed) {
    // NO_COLOR: "1" takes the colour off, an empty value leaves it on, as does no value.
    const std::optional<std::string> no_color[] = {"1", "", std::nullopt};
    for (const auto& value : no_color) {
        auto env = base_env();
        if (value) env["NO_COLOR"] = *value; else env.erase("NO_COLOR");
        Program p(env, run_dir.path());
        ASSERT_EQ(p.wait(20s), 101);
        EXPECT_EQ(p.err(), "error while running the application: cannot open the display\n");
        const auto lines = lines_of(p.out());
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) {
            EXPECT_TRUE(std::regex_match(strip_colour(line), kLine)) << line;
            // A line has no escape byte exactly when NO_COLOR is "1"; for an empty value and for
            // an unset variable, every line must carry one.
            EXPECT_EQ(line.find('\x1b') == std::string::npos, value == "1") << line;
        }
    }
}

// Polls `probe` until it holds.
template <class F>
bool eventually(F probe, std::chrono::milliseconds limit) {
    // The probe is tried first and then retried every 100 ms; false comes back only when a failing
    // try happens past the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!probe()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The id of the program's window once it shows, or empty.
std::string shown_window(const remote_desktop_core::test::Xvfb& x) {
    // xdotool prints one id per line for each visible window whose name matches exactly, and only
    // the first line is kept; if none shows within 30 s, the result stays empty.
    std::string window;
    eventually([&] {
        window = capture("DISPLAY=" + x.display() + " xdotool search --onlyvisible --name '^kelvane-desktop$' 2>/dev/null");
        return !window.empty();
    }, 30s);
    return window.substr(0, window.find('\n'));
}

// The second program uses the same configuration folder but its own output directory; it must exit
// 1 with a message that names the folder.
TEST_F(ProgramTest, ASecondProgramOnTheSameConfigFolderSaysSoAndExits1) {
    remote_desktop_core::test::Xvfb x("1280x800x24");
    auto env = base_env();
    env["DISPLAY"] = x.display();
    auto first = std::make_unique<Program>(env, run_dir.path());
    ASSERT_FALSE(shown_window(x).empty()) << first->err();

    remote_desktop_core::test::TempDir second_dir;
    Program second(env, second_dir.path());
    EXPECT_EQ(second.wait(20s), 1);
    EXPECT_EQ(second.err(), "Morvik уже запущен с папкой настроек " + (home.path() / "config" / "morvik").string() + "\n");

    // The lock goes with the first program, even while its web processes end.
    ::kill(first->pid(), SIGKILL);
    // Once wait() has collected the status, reset() sends nothing to the group, so the web
    // processes may still be ending when the third program starts.
    ASSERT_TRUE(first->wait(10s).has_value());
    first.reset();
    // Without DISPLAY, the third program gets past the lock and fails only at the display, with
    // 101; a status of 1 would mean the lock was still held.
    env.erase("DISPLAY");
    Program third(env, second_dir.path());
    EXPECT_EQ(third.wait(20s), 101) << third.err();
}

TEST_F(ProgramTest, UnderXShowsThePageInItsWindowAndConnectsNowhere) {
    remote_desktop_core::test::Xvfb x("1280x800x24");
    // A listening relay that start-up must leave alone.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then writes back into addr for
    // the URL.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    auto env = base_env();
    env["DISPLAY"] = x.display();
    env["SIGNALING_URL"] = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/morvik/ws";
    // Set to 0 here, so finding 1 in the web process's environment shows the program set the value
    // and did not just inherit it.
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "0";
    Program p(env, run_dir.path());
    const std::string on_display = "DISPLAY=" + x.display() + " ";

    const auto window = shown_window(x);
    ASSERT_FALSE(window.empty()) << p.err();

    const auto info = capture(on_display + "xwininfo -id " + window);
    EXPECT_NE(info.find("Width: 900\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 600\n"), std::string::npos) << info;

    // _NET_WM_ICON: width, height, then ARGB pixels from the top-left corner.
    const auto icon = capture(on_display + "xprop -id " + window + " -notype 32c _NET_WM_ICON");
    // The icon must be 32 by 32, and its top-left pixel must be 0, fully transparent in ARGB.
    EXPECT_TRUE(icon.starts_with("_NET_WM_ICON = 32, 32, 0, ")) << icon.substr(0, 80);

    // The page has drawn once the window shows more than a few colours.
    fs::create_directories(RDA_SCREENSHOTS);
    // The screenshot is written under RDA_SCREENSHOTS, so it stays on disk to inspect after a
    // failure.
    const std::string shot = std::string(RDA_SCREENSHOTS) + "/window.png";
    EXPECT_TRUE(eventually([&] {
        capture(on_display + "import -window " + window + " " + shot);
        // `convert ... -format %k` prints the number of distinct colours; atoi yields 0 if nothing
        // usable is printed, so the probe fails and is retried.
        return std::atoi(capture("convert " + shot + " -format %k info:").c_str()) > 50;
    }, 30s)) << "see " << shot;

    // The web process runs with both WebKit switches on.
    const auto web = remote_desktop_core::test::children_named(p.pid(), "WebKitWebProces");
    ASSERT_EQ(web.size(), 1u);
    // /proc/PID/environ separates its entries with NUL bytes; after they become newlines, each
    // variable can be searched for as a whole line.
    auto environ = read_file("/proc/" + std::to_string(web[0]) + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    EXPECT_NE(environ.find("\nWEBKIT_DISABLE_DMABUF_RENDERER=1\n"), std::string::npos);
    EXPECT_NE(environ.find("\nWEBKIT_DISABLE_COMPOSITING_MODE=1\n"), std::string::npos);

    // The listener is non-blocking, so accept fails with EAGAIN when no connection is queued,
    // which shows nothing connected to the relay.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);

    // A dead web process: the page is loaded into a new one, and the log says so.
    ::kill(web[0], SIGKILL);
    // The replacement must have a new pid, and the shell must have logged the warning line.
    EXPECT_TRUE(eventually([&] {
        const auto now = remote_desktop_core::test::children_named(p.pid(), "WebKitWebProces");
        return now.size() == 1 && now[0] != web[0] &&
               p.out().find("WARN remote_desktop_app::shell: Процесс страницы упал, загружаем страницу заново\n") !=
                   std::string::npos;
    }, 30s)) << p.out();

    ::kill(p.pid(), SIGTERM);
    // After the crash and the reload, SIGTERM still ends the program with 0, and every line
    // matches kLine unstripped because NO_COLOR=1.
    ASSERT_EQ(p.wait(10s), 0);
    for (const auto& line : lines_of(p.out())) {
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    }
}

// The scheduling policy of each thread of `pid`, by thread name and id.
std::vector<std::pair<std::string, int>> thread_policies(pid_t pid) {
    // A missing task directory gives an empty list through `error` instead of throwing.
    std::vector<std::pair<std::string, int>> out;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        const int policy = ::sched_getscheduler(tid);
        if (policy < 0) continue;  // ended meanwhile
        auto name = read_file(task.path() / "comm");
        // The comm file ends with a newline, which is dropped from the name.
        if (!name.empty() && name.back() == '\n') name.pop_back();
        // SCHED_RESET_ON_FORK may be ORed into the policy, so it is masked off before comparing
        // with SCHED_OTHER.
        out.emplace_back(name + " (" + std::to_string(tid) + ")", policy & ~SCHED_RESET_ON_FORK);
    }
    return out;
}

// WebKit moves some of its threads to real-time scheduling where it may (as
// root it always may); a real-time thread spinning on a lock starves the
// others. None of the program's threads nor its web processes' run so.
TEST_F(ProgramTest, NoThreadOfTheProgramOrOfItsWebProcessesRunsInRealTime) {
    remote_desktop_core::test::Xvfb x("1280x800x24");
    auto env = base_env();
    env["DISPLAY"] = x.display();
    Program p(env, run_dir.path());
    const auto window = shown_window(x);
    ASSERT_FALSE(window.empty()) << p.err();
    // A session's kind of traffic between the window and the page: pointer and keys over it.
    const std::string on_display = "DISPLAY=" + x.display() + " ";
    // Twenty pointer moves, 20 px apart from x=100 to x=480 at y=300, each followed by a Tab key,
    // give the page's threads work before their policies are read.
    for (int i = 0; i < 20; ++i) {
        capture(on_display + "xdotool mousemove --window " + window + " " + std::to_string(100 + 20 * i) +
                " 300 key Tab 2>/dev/null");
    }
    std::vector<pid_t> processes{p.pid()};
    ASSERT_TRUE(eventually([&] { return !remote_desktop_core::test::children_named(p.pid(), "WebKitWebProces").empty(); },
                           30s));
    // The network process's name is cut to 15 characters as well.
    for (const char* name : {"WebKitWebProces", "WebKitNetworkPr"}) {
        for (const auto pid : remote_desktop_core::test::children_named(p.pid(), name)) processes.push_back(pid);
    }
    std::size_t threads = 0;
    for (const auto pid : processes) {
        for (const auto& [thread, policy] : thread_policies(pid)) {
            ++threads;
            EXPECT_EQ(policy, SCHED_OTHER) << "process " << pid << ", thread " << thread;
        }
    }
    // More threads than processes shows that thread lists were actually read, not just empty task
    // directories.
    EXPECT_GT(threads, processes.size());
}

// Asked to stop, the program ends as when its window closes: status 0, and
// scripts/run, which started it, ends with that status too.
TEST_F(ProgramTest, SigtermAndSigintEndTheProgramAndScriptsRunWithStatus0) {
    struct Case {
        const char* what;
        std::vector<std::string> command;
        int signal;
    };
    const Case cases[] = {
        {"program, SIGTERM", {RDA_PROGRAM}, SIGTERM},
        {"program, SIGINT", {RDA_PROGRAM}, SIGINT},
        {"scripts/run, SIGTERM", {"/bin/bash", RDA_RUN_SCRIPT}, SIGTERM},
        {"scripts/run, SIGINT", {"/bin/bash", RDA_RUN_SCRIPT}, SIGINT},
    };
    // Each case gets its own display and directory, so nothing one case leaves behind can affect
    // the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remote_desktop_core::test::Xvfb x("1280x800x24");
        remote_desktop_core::test::TempDir dir;
        auto env = base_env();
        env["DISPLAY"] = x.display();
        // A relay that is not there: scripts/run starts none, the program connects nowhere.
        env["SIGNALING_URL"] = "ws://127.0.0.1:9/morvik/ws";
        env["BUILD_DIR"] = RDA_BUILD_DIR;
        Program p(env, dir.path(), c.command);
        ASSERT_FALSE(shown_window(x).empty()) << p.err();
        ::kill(p.pid(), c.signal);
        EXPECT_EQ(p.wait(10s), 0) << p.err();
        // The program itself is gone too, not left behind by the script.
        EXPECT_TRUE(capture("DISPLAY=" + x.display() + " xdotool search --name '^kelvane-desktop$' 2>/dev/null").empty());
    }
}

}  // namespace
}  // namespace remote_desktop_app
