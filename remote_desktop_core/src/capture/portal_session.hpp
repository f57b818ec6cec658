#pragma once

#include "platform/glib.hpp"
#include "platform/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <string>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;

namespace remote_desktop_core::capture {

// What the portal hands over for one screen-cast session.
struct PortalStream {
    platform::UniqueFd fd;  // the PipeWire remote
    std::uint32_t node_id = 0;
};

// How a conversation ended without a stream: a failure text, or abandoned
// because the stop descriptor became readable (then the text is empty).
struct PortalFailure {
    std::string text;
    bool abandoned = false;
};

// The ScreenCast conversation with the desktop portal on the process's shared
// session-bus connection. It runs on the calling thread's thread-default main
// context, which it iterates itself while it waits, so every reply and signal
// arrives on that thread. Once a session exists it is closed on every
// failure, on abandonment and by close_session(): the compositor must not
// keep sharing after we stopped.
class PortalSession {
public:
    // stop_fd: readable when the conversation is to be abandoned; not owned.
    explicit PortalSession(int stop_fd);
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // CreateSession, SelectSources, Start, OpenPipeWireRemote.
    std::expected<PortalStream, PortalFailure> open();

    // Session.Close, once; nothing when no session exists.
    void close_session();

    struct Call;
    struct Request;

private:
    // Both failure kinds of a request: of the call or wait, or of the response.
    struct RequestFailure {
        std::string text;
        bool of_response = false;
    };

    // The steps of open(), in order; each fails as abandoned once the stop
    // descriptor was readable.
    std::expected<PortalStream, PortalFailure> open_stream();
    std::expected<void, PortalFailure> connect_portal();
    std::expected<void, PortalFailure> create_session();
    std::expected<void, PortalFailure> select_sources();
    std::expected<std::uint32_t, PortalFailure> start();  // the first stream's node
    std::expected<platform::UniqueFd, PortalFailure> open_pipewire_remote();
    PortalFailure failure(std::string text) const;

    std::expected<void, std::string> connect();
    bool call(Call& c);
    std::expected<platform::glib::Variant, RequestFailure> request(const char* method, GVariant* params,
                                                                   const std::string& token);
    void wait_until(const bool& flag);
    bool interrupted() const { return abandoned_ || vanished_; }
    void send_close(const std::string& path, const char* interface);
    std::string new_token() const;
    std::string object_path(const char* kind, const std::string& token) const;

    int stop_fd_;
    // Freed in reverse order, after the destructor's own work.
    platform::glib::MainContext context_;
    platform::glib::Object<GDBusConnection> connection_;
    platform::glib::Object<GCancellable> cancellable_;
    std::string sender_;  // unique bus name as it appears in object paths
    std::string session_path_;
    std::uint32_t version_ = 0;
    bool abandoned_ = false;
    bool vanished_ = false;
    unsigned owner_subscription_ = 0;
    int live_subscriptions_ = 0;  // until their destroy notifications ran
    platform::glib::Source stop_gsource_;
};

}  // namespace remote_desktop_core::capture
