#include "network/webrtc_stack.hpp"

#include <gst/gst.h>
#include <openssl/crypto.h>

#include <array>
#include <mutex>

namespace remote_desktop_core::network {
namespace {

constexpr std::array kElements = {"webrtcbin", "nicesrc", "nicesink", "dtlsenc", "dtlsdec", "srtpenc",
                                  "srtpdec",   "sctpenc", "sctpdec",  "appsrc",  "appsink", "rtpbin"};

std::expected<void, std::string> check_stack() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("GStreamer failed to initialise: " + text);
    }
    std::string missing;
    for (const char* name : kElements) {
        GstElementFactory* factory = gst_element_factory_find(name);
        if (factory == nullptr) {
            missing += missing.empty() ? name : std::string(", ") + name;
        } else {
            gst_object_unref(factory);
        }
    }
    if (!missing.empty()) {
        return std::unexpected("missing GStreamer elements: " + missing +
                               " (packages gstreamer1.0-plugins-base, -good, -bad and gstreamer1.0-nice)");
    }
    return {};
}

// GStreamer's DTLS threads can still be ending when the process exits, and
// OpenSSL's exit handler frees their thread state under them: a double free
// when they end. The first call to OpenSSL decides; the process's exit frees
// everything anyway.
[[maybe_unused]] const bool g_openssl_without_exit_handler =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::mutex g_hook_mutex;
std::optional<std::string> g_local_address;

}  // namespace

std::expected<void, std::string> ensure_webrtc_stack() {
    static const std::expected<void, std::string> result = check_stack();
    return result;
}

namespace testing {
void set_local_address(std::optional<std::string> address) {
    std::lock_guard lock(g_hook_mutex);
    g_local_address = std::move(address);
}
std::optional<std::string> local_address() {
    std::lock_guard lock(g_hook_mutex);
    return g_local_address;
}
}  // namespace testing

}  // namespace remote_desktop_core::network
