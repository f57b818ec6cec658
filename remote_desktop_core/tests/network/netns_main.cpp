// Test main for tests that open peer connections: the process first moves
// into a private network namespace that has only a loopback interface, so no
// packet can leave the machine whatever ICE tries, and every peer connection
// gathers its host candidate on 127.0.0.1.
#include "network/webrtc_stack.hpp"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

std::string enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
    ::close(fd);
    return error;
}

class SkipAll : public ::testing::Environment {
public:
    explicit SkipAll(std::string why) : why_(std::move(why)) {}
    void SetUp() override { GTEST_SKIP() << "no private network namespace (" << why_ << "); needs root"; }

private:
    std::string why_;
};

}  // namespace

// Not ours: GLib's library constructor keeps a 16 KiB buffer for the whole run
// (GLib has no frame pointers, so with the fast unwinder its stack ends inside
// GLib), and OpenSSL keeps the error state of GStreamer's DTLS threads.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_dl_init\nleak:libglib-2.0.so\nleak:libcrypto.so\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread exists: threads made later inherit the namespace.
    if (!GTEST_FLAG_GET(list_tests)) {
        if (const auto why = enter_private_network(); !why.empty()) {
            ::testing::AddGlobalTestEnvironment(new SkipAll(why));
        }
    }
    remote_desktop_core::network::testing::set_local_address("127.0.0.1");
    return RUN_ALL_TESTS();
}
