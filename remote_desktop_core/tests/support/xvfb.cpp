/*
 * Starts Xvfb with posix_spawn and learns its display number from a pipe that Xvfb writes to
 * through -displayfd. It then points DISPLAY at that display. The destructor restores DISPLAY to
 * its earlier value or unsets it, then stops the server with SIGTERM and waits for it to exit.
 */
#include "support/xvfb.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace remote_desktop_core::test {

// Only that fixed path is checked for being executable.
bool Xvfb::available() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

Xvfb::Xvfb(std::string screen, std::vector<std::string> extra_args) {
    int fds[2];
    // O_CLOEXEC keeps both original pipe ends out of the child. The copy that dup2 makes at fd 3
    // does not carry the flag, so Xvfb keeps it.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the write end as fd 3 and writes its display number there.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Xvfb's stdout and stderr go to /dev/null so test output stays quiet.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                     "-nolisten",     "tcp",        "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    // The argv pointers point into args, which outlives the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Once posix_spawn succeeds, pid_ holds the child, which the destructor later stops.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (true) {
        // Reads one byte at a time until a newline, end of file, an error, or 20 seconds without
        // data. Each poll starts a fresh 20-second wait.
        if (::poll(&p, 1, 20000) <= 0) break;
        char c = 0;
        const auto n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    // With no digits, Xvfb failed or stalled. It is killed and reaped so no zombie is left.
    if (number.empty()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb reported no display");
    }
    display_ = ":" + number;
    // Keeps the caller's DISPLAY so the destructor can put it back.
    if (const char* d = std::getenv("DISPLAY")) {
        had_display_ = true;
        previous_display_ = d;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    if (had_display_) {
        ::setenv("DISPLAY", previous_display_.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    // pid_ is positive only after a successful spawn.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

}  // namespace remote_desktop_core::test
