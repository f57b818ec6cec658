// Test main for tests that open peer connections: the process first moves
// into a private network namespace that has only a loopback interface, so no
// packet can leave the machine whatever ICE tries, and every peer connection
// gathers its host candidate on 127.0.0.1.
#include "netns.hpp"
#include "network/webrtc_stack.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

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
// libxdo leaks the keyboard description it gets from XkbGetMap in every
// xdo_new (the end-to-end tests with the real injector).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:_dl_init\nleak:libglib-2.0.so\nleak:libcrypto.so\nleak:XkbGetMap\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread exists: threads made later inherit the namespace.
    if (!GTEST_FLAG_GET(list_tests)) {
        if (const auto why = remote_desktop_core::test::enter_private_network(); !why.empty()) {
            ::testing::AddGlobalTestEnvironment(new SkipAll(why));
        }
    }
    remote_desktop_core::network::testing::set_local_address("127.0.0.1");
    return RUN_ALL_TESTS();
}
