/*
 * Holds the ScreenCast conversation with the desktop portal over D-Bus, on the calling thread's
 * default main context. The order is: connect and read the interface version, then CreateSession,
 * SelectSources, Start and OpenPipeWireRemote, which yields a PipeWire descriptor and node. Each
 * method call is asynchronous, and call or request spins the context until a reply arrives, the
 * stop descriptor becomes readable and sets abandoned_, or, for requests, the portal's bus name
 * loses its owner. Signal subscriptions carry heap data counted in live_subscriptions_, and the
 * destructor keeps spinning until every one has been released.
 */
#include "capture/portal_session.hpp"

#include "platform/glib.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include <array>
#include <mutex>
#include <random>
#include <string_view>

namespace remote_desktop_core::capture {
namespace {

constexpr const char* kDestination = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr std::uint32_t kCursorModeVersion = 2;

// Guards connection, which lives for the process and is shared by every PortalSession.
std::mutex connection_mutex;
GDBusConnection* connection = nullptr;

// The process's one session-bus connection for the portal, opened at first
// use and kept for the process's life (opened anew only if it was closed).
// Unlike the library's own bus singleton it does not end the process when
// the bus goes away.
platform::glib::Object<GDBusConnection> shared_connection(GError** error) {
    // A closed connection is dropped and replaced. The caller always gets its own reference, and
    // the global keeps another.
    std::lock_guard lock(connection_mutex);
    if (connection != nullptr && !g_dbus_connection_is_closed(connection)) {
        return platform::glib::Object<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection)));
    }
    g_clear_object(&connection);
    const platform::glib::String address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error));
    if (address == nullptr) return nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    if (connection == nullptr) return nullptr;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return platform::glib::Object<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection)));
}

bool is_missing_portal(std::string_view name, bool looking_up_interface) {
    constexpr std::array<std::string_view, 5> missing = {
        "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownObject",
        "org.freedesktop.DBus.Error.UnknownInterface"};
    for (auto m : missing) {
        // These names mean that nothing answers for the portal at all.
        if (name == m) return true;
    }
    // Properties.Get on an interface that is not there.
    return looking_up_interface &&
           (name == "org.freedesktop.DBus.Error.InvalidArgs" || name == "org.freedesktop.DBus.Error.UnknownProperty");
}

// The portal client's text for a failed call.
std::string error_text(GError* error, bool looking_up_interface = false) {
    if (error == nullptr) return "GDBus: unknown failure";
    // The name is copied before strip removes its prefix from error->message, so the message
    // printed below is the bare text.
    const platform::glib::String remote(g_dbus_error_get_remote_error(error));
    if (remote != nullptr) {
        const std::string name = remote.get();
        g_dbus_error_strip_remote_error(error);
        constexpr std::string_view portal_prefix = "org.freedesktop.portal.Error.";
        // Example: a remote name of org.freedesktop.portal.Error.Foo is reported as "Portal
        // request failed: Foo: " followed by the message.
        if (name.starts_with(portal_prefix)) {
            return fmt::format("Portal request failed: {}: {}", name.substr(portal_prefix.size()), error->message);
        }
        if (is_missing_portal(name, looking_up_interface)) {
            return fmt::format("A portal frontend implementing `{}` was not found", kInterface);
        }
        return fmt::format("GDBus: {}: {}", name, error->message);
    }
    if (error->domain == G_IO_ERROR) return fmt::format("IO: {}", error->message);
    return fmt::format("GDBus: {}", error->message);
}

// A request's failure as the step reports it.
std::string step_failure(const char* step, const auto& f) {
    // of_response marks a failure that came through the Response signal. Example:
    // "select_sources.response: Portal request was cancelled".
    return fmt::format("{}{}: {}", step, f.of_response ? ".response" : "", f.text);
}

void add_string(GVariantBuilder* b, const char* key, const std::string& value) {
    g_variant_builder_add(b, "{sv}", key, g_variant_new_string(value.c_str()));
}

}  // namespace

// One method call's inputs and its outcome. on_reply fills the reply, error and fd list, then sets
// done, which wait_until watches.
struct PortalSession::Call {
    const char* path;
    const char* interface;
    const char* method;
    GVariant* params;  // floating, consumed by the call
    const GVariantType* reply_type;

    bool done = false;
    platform::glib::Variant reply{};
    platform::glib::Error error{};
    platform::glib::Object<GUnixFDList> fds{};

    // Runs on context_. Finishing yields either a reply or an error, and done is set in both
    // cases, including for a cancelled call.
    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        c->reply.reset(
            g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error));
        c->fds.reset(fds);
        c->error.reset(error);
        c->done = true;
    }
};

// A Response signal's body, set once by on_signal.
struct PortalSession::Request {
    bool done = false;
    platform::glib::Variant body;
};

namespace {

// What a signal subscription's callbacks need; freed by its destroy notification.
struct Subscription {
    // live points at the session's count. flag points at a request's done flag or at vanished_.
    // body is null for the NameOwnerChanged watch.
    int* live;
    bool* flag;
    platform::glib::Variant* body;
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
    auto* s = static_cast<Subscription*>(data);
    // Only the first matching signal is kept.
    if (*s->flag) return;
    if (s->body != nullptr) {
        s->body->reset(g_variant_ref(params));
        *s->flag = true;
        return;
    }
    // NameOwnerChanged of the portal: only its disappearance matters.
    const gchar* new_owner = nullptr;
    // The third string is the new owner; an empty one means the portal's name has left the bus.
    g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &new_owner);
    if (new_owner != nullptr && *new_owner == '\0') *s->flag = true;
}

// Runs when GDBus drops the subscription after unsubscribe. The count lets the destructor wait for
// it, so the pointers held in s stay valid until then.
void on_subscription_gone(gpointer data) {
    auto* s = static_cast<Subscription*>(data);
    --*s->live;
    delete s;
}

// Only sets abandoned_ and removes its own source, without reading the descriptor, so the eventfd
// count is left for the PipeWire loop.
gboolean on_stop(gint, GIOCondition, gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

// Must be built on the thread whose default context should receive portal replies; the stop source
// is attached to that context at once.
PortalSession::PortalSession(int stop_fd)
    : stop_fd_(stop_fd),
      context_(g_main_context_ref_thread_default()),
      cancellable_(g_cancellable_new()),
      stop_gsource_(g_unix_fd_source_new(stop_fd_, G_IO_IN)) {
    g_source_set_callback(stop_gsource_.get(), G_SOURCE_FUNC(on_stop), &abandoned_, nullptr);
    g_source_attach(stop_gsource_.get(), context_.get());
}

PortalSession::~PortalSession() {
    // Runs first, so the Close is sent while connection_ is still held.
    close_session();
    if (owner_subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), owner_subscription_);
    // Subscriptions' last notifications are dispatched on our context; the
    // owners then go in reverse order: stop source, cancellable, connection, context.
    while (live_subscriptions_ > 0) g_main_context_iteration(context_.get(), TRUE);
}

std::string PortalSession::new_token() const {
    // Each call gives a fresh random 64-bit value, so request and session tokens differ between
    // calls.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format("morvik_{:016x}", random());
}

std::string PortalSession::object_path(const char* kind, const std::string& token) const {
    // Example: unique name ":1.42" gives sender_ "1_42", so token T maps to
    // /org/freedesktop/portal/desktop/request/1_42/T.
    return fmt::format("{}/{}/{}/{}", kObjectPath, kind, sender_, token);
}

// Returns with flag still false only when abandoned.
void PortalSession::wait_until(const bool& flag) {
    while (!flag && !abandoned_) g_main_context_iteration(context_.get(), TRUE);
}

bool PortalSession::call(Call& c) {
    g_dbus_connection_call_with_unix_fd_list(connection_.get(), kDestination, c.path, c.interface, c.method,
                                             c.params, c.reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                             cancellable_.get(), &Call::on_reply, &c);
    wait_until(c.done);
    // c lives on this frame and on_reply writes into it, so the cancelled call must still be
    // waited for before returning.
    if (!c.done) {
        // Abandoned: the cancelled call still reports, on this context.
        g_cancellable_cancel(cancellable_.get());
        while (!c.done) g_main_context_iteration(context_.get(), TRUE);
    }
    // On false, the reason is in c.error, or abandoned_ is set.
    return c.reply != nullptr;
}

void PortalSession::send_close(const std::string& path, const char* interface) {
    // No reply wanted; flushed so it is on the bus before the thread ends.
    g_dbus_connection_call(connection_.get(), kDestination, path.c_str(), interface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
}

void PortalSession::close_session() {
    // Clearing the path makes a second call a no-op, so open and the destructor can both call it.
    if (session_path_.empty() || connection_ == nullptr) return;
    send_close(session_path_, kSessionInterface);
    session_path_.clear();
}

std::expected<void, std::string> PortalSession::connect() {
    GError* error = nullptr;
    connection_ = shared_connection(&error);
    if (connection_ == nullptr) {
        const platform::glib::Error owned(error);
        return std::unexpected(error_text(owned.get()));
    }
    // Unique names look like ":1.42". The path form drops ':' and turns '.' into '_'.
    for (const char* p = g_dbus_connection_get_unique_name(connection_.get()); p != nullptr && *p != '\0'; ++p) {
        if (*p == ':') continue;
        sender_ += *p == '.' ? '_' : *p;
    }
    // Counted before subscribing; on_subscription_gone subtracts it again.
    ++live_subscriptions_;
    owner_subscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kDestination, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, new Subscription{&live_subscriptions_, &vanished_, nullptr},
        on_subscription_gone);

    // The interface version comes from the standard Properties.Get on the portal object.
    Call c{kObjectPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kInterface, "version"),
           G_VARIANT_TYPE("(v)")};
    if (!call(c)) {
        if (abandoned_) return std::unexpected(std::string());
        return std::unexpected(error_text(c.error.get(), true));
    }
    GVariant* value = nullptr;
    g_variant_get(c.reply.get(), "(v)", &value);
    const platform::glib::Variant owned(value);
    // A value of any other type leaves version_ unchanged for select_sources to check.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version_ = g_variant_get_uint32(value);
    return {};
}

std::expected<platform::glib::Variant, PortalSession::RequestFailure> PortalSession::request(
    const char* method, GVariant* params, const std::string& token) {
    // predicted is the request path derived from the handle_token the call sends. If the reply
    // names another path, the subscription moves there.
    const std::string predicted = object_path("request", token);
    Request r;
    auto subscribe = [&](const std::string& path) {
        ++live_subscriptions_;
        // Each subscription clears vanished_, so only an owner loss seen during this request ends
        // its wait.
        vanished_ = false;
        return g_dbus_connection_signal_subscribe(
            connection_.get(), kDestination, kRequestInterface, "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, new Subscription{&live_subscriptions_, &r.done, &r.body},
            on_subscription_gone);
    };
    // Subscribed before the call, so a quick response cannot be missed.
    unsigned id = subscribe(predicted);
    Call c{kObjectPath, kInterface, method, params, G_VARIANT_TYPE("(o)")};
    const bool called = call(c);
    std::string handle = predicted;
    // The wait after a successful call ends on a response, on a stop, or when the portal's name
    // loses its owner.
    if (called) {
        const char* path = nullptr;
        g_variant_get(c.reply.get(), "(&o)", &path);
        handle = path;
        if (handle != predicted) {
            g_dbus_connection_signal_unsubscribe(connection_.get(), id);
            id = subscribe(handle);
        }
        while (!r.done && !abandoned_ && !vanished_) g_main_context_iteration(context_.get(), TRUE);
    }
    g_dbus_connection_signal_unsubscribe(connection_.get(), id);

    // On stop, the pending request is closed on the portal. The empty failure is then marked
    // abandoned by failure().
    if (abandoned_) {
        send_close(handle, kRequestInterface);
        return std::unexpected(RequestFailure{});
    }
    if (!called) return std::unexpected(RequestFailure{error_text(c.error.get()), false});
    if (!r.done) return std::unexpected(RequestFailure{"Portal request didn't receive a response", false});
    // A Response carries a code and a results dictionary.
    if (!g_variant_is_of_type(r.body.get(), G_VARIANT_TYPE("(ua{sv})"))) {
        return std::unexpected(RequestFailure{
            fmt::format("GDBus: unexpected response of type {}", g_variant_get_type_string(r.body.get())), true});
    }
    std::uint32_t code = 0;
    GVariant* results = nullptr;
    g_variant_get(r.body.get(), "(u@a{sv})", &code, &results);
    platform::glib::Variant owned(results);
    // Code 0 returns the results, 1 is reported as cancelled, and any other code as a failure with
    // no details.
    if (code == 0) return owned;
    if (code == 1) return std::unexpected(RequestFailure{"Portal request was cancelled", true});
    return std::unexpected(RequestFailure{"Portal request didn't succeed with no information", true});
}

PortalFailure PortalSession::failure(std::string text) const {
    // While abandoned, every step's text is discarded and the failure is marked abandoned;
    // run_capture_thread sends no report for such a failure.
    if (abandoned_) return PortalFailure{std::string(), true};
    return PortalFailure{std::move(text), false};
}

std::expected<void, PortalFailure> PortalSession::connect_portal() {
    auto connected = connect();
    if (abandoned_) return std::unexpected(failure({}));
    if (!connected) return std::unexpected(failure("new: " + connected.error()));
    return {};
}

std::expected<void, PortalFailure> PortalSession::create_session() {
    const std::string session_token = new_token();
    const std::string token = new_token();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    add_string(&b, "handle_token", token);
    add_string(&b, "session_handle_token", session_token);
    auto created = request("CreateSession", g_variant_new("(a{sv})", &b), token);
    if (abandoned_) {
        // The session may exist already: close where the portal puts it.
        session_path_ = object_path("session", session_token);
        return std::unexpected(failure({}));
    }
    if (!created) return std::unexpected(failure("create_session: " + created.error().text));
    // session_handle is accepted as a string or an object path; anything else leaves session_path_
    // empty, and the step fails.
    const platform::glib::Variant handle(g_variant_lookup_value(created->get(), "session_handle", nullptr));
    if (handle != nullptr && (g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
        session_path_ = g_variant_get_string(handle.get(), nullptr);
    }
    if (session_path_.empty()) {
        return std::unexpected(failure("create_session: GDBus: the response carries no session_handle"));
    }
    return {};
}

std::expected<void, PortalFailure> PortalSession::select_sources() {
    // cursor_mode needs interface version 2 or later, as read in connect. Example: a portal
    // reporting version 1 fails here without any request.
    if (version_ < kCursorModeVersion) {
        return std::unexpected(failure(fmt::format(
            "select_sources: This interface requires version {}, but {} is available", kCursorModeVersion, version_)));
    }
    const std::string token = new_token();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    add_string(&b, "handle_token", token);
    g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(3));
    g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(2));
    auto selected = request("SelectSources", g_variant_new("(oa{sv})", session_path_.c_str(), &b), token);
    if (abandoned_) return std::unexpected(failure({}));
    if (!selected) return std::unexpected(failure(step_failure("select_sources", selected.error())));
    return {};
}

std::expected<std::uint32_t, PortalFailure> PortalSession::start() {
    const std::string token = new_token();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    add_string(&b, "handle_token", token);
    // The empty string fills the argument between the session and the options.
    auto started = request("Start", g_variant_new("(osa{sv})", session_path_.c_str(), "", &b), token);
    if (abandoned_) return std::unexpected(failure({}));
    if (!started) return std::unexpected(failure(step_failure("start", started.error())));

    // The first stream's node.
    const platform::glib::Variant streams(
        g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    // A Start with no streams fails here, before any descriptor is asked for.
    if (streams == nullptr || g_variant_n_children(streams.get()) == 0) {
        return std::unexpected(failure("портал не вернул ни одного потока"));
    }
    std::uint32_t node_id = 0;
    // Only the first stream's node id is used; its property dictionary is not read.
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node_id, nullptr);
    return node_id;
}

std::expected<platform::UniqueFd, PortalFailure> PortalSession::open_pipewire_remote() {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    Call c{kObjectPath, kInterface, "OpenPipeWireRemote", g_variant_new("(oa{sv})", session_path_.c_str(), &b),
           G_VARIANT_TYPE("(h)")};
    const bool opened = call(c);
    if (abandoned_ || !opened) return std::unexpected(failure(error_text(c.error.get())));
    gint32 index = -1;
    g_variant_get(c.reply.get(), "(h)", &index);
    GError* error = nullptr;
    // The reply's handle is an index into the attached fd list. g_unix_fd_list_get returns a
    // duplicate that the caller owns, and UniqueFd takes it.
    const int fd = c.fds != nullptr ? g_unix_fd_list_get(c.fds.get(), index, &error) : -1;
    const platform::glib::Error owned(error);
    if (fd < 0) {
        return std::unexpected(
            failure(owned != nullptr ? error_text(owned.get()) : "IO: the reply carries no file descriptor"));
    }
    return platform::UniqueFd(fd);
}

std::expected<PortalStream, PortalFailure> PortalSession::open() {
    auto stream = open_stream();
    // A failed step closes any session that was created, or whose path create_session predicted on
    // stop.
    if (!stream) close_session();
    return stream;
}

// The steps depend on each other in this order: each one needs the state the one before it set,
// such as the session path or the version.
std::expected<PortalStream, PortalFailure> PortalSession::open_stream() {
    auto connected = connect_portal();
    if (!connected) return std::unexpected(std::move(connected.error()));
    auto created = create_session();
    if (!created) return std::unexpected(std::move(created.error()));
    auto selected = select_sources();
    if (!selected) return std::unexpected(std::move(selected.error()));
    auto node_id = start();
    if (!node_id) return std::unexpected(std::move(node_id.error()));
    auto fd = open_pipewire_remote();
    if (!fd) return std::unexpected(std::move(fd.error()));
    return PortalStream{std::move(*fd), *node_id};
}

}  // namespace remote_desktop_core::capture
