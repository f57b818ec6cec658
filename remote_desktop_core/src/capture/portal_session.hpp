#pragma once

#include "platform/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <string>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;
typedef struct _GSource GSource;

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

    std::expected<void, std::string> connect();
    bool call(Call& c);
    std::expected<GVariant*, RequestFailure> request(const char* method, GVariant* params, const std::string& token);
    void wait_until(const bool& flag);
    bool interrupted() const { return abandoned_ || vanished_; }
    void send_close(const std::string& path, const char* interface);
    std::string new_token() const;
    std::string object_path(const char* kind, const std::string& token) const;

    int stop_fd_;
    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::string sender_;  // unique bus name as it appears in object paths
    std::string session_path_;
    std::uint32_t version_ = 0;
    bool abandoned_ = false;
    bool vanished_ = false;
    unsigned owner_subscription_ = 0;
    int live_subscriptions_ = 0;  // until their destroy notifications ran
    GSource* stop_gsource_ = nullptr;
};

}  // namespace remote_desktop_core::capture
