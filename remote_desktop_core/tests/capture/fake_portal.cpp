/*
 * Starts a private D-Bus session daemon once per process and runs a scripted ScreenCast portal on
 * it for tests. FakePortal runs its own GLib main context on a thread of its own. The constructor
 * blocks until that thread has connected, exported the portal object and possibly taken the portal
 * bus name. Each portal call is recorded as an event under a mutex, so tests can read or wait for
 * them. For most calls, a Request object is exported and its path returned, and then a Response
 * signal is sent with the codes from Behaviour. OpenPipeWireRemote instead returns a socket end
 * directly. The destructor quits the loop on that context, and the thread unregisters and closes
 * everything before it is joined.
 */
#include "fake_portal.hpp"

#include "support/temp_dir.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so that dbus-daemon inherits this process's environment.
extern char** environ;

namespace remote_desktop_core::test {
namespace {

// Spawns dbus-daemon on a socket in a temporary directory and points DBUS_SESSION_BUS_ADDRESS at
// it.
class PrivateBus {
public:
    PrivateBus() {
        const auto config = dir_.path() / "bus.conf";
        const auto socket = dir_.path() / "bus";
        // The policy lets any client own any name, send anywhere and eavesdrop, so the fake portal
        // can take the portal name.
        std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        const std::string config_arg = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
                              nullptr};
        // The daemon prints its address once it listens.
        int out[2];
        // Close-on-exec keeps the read end out of the child; dup2 gives the child the write end as
        // its standard output only.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start dbus-daemon");
        }
        std::string address;
        // Reads one byte at a time up to the first newline, so only the address line is taken.
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    // Terminates the daemon and reaps it.
    ~PrivateBus() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// Introspection data for the exported objects. Request and Session objects carry only Close.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request"><method name="Close"/></interface>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>)";

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// An absent key yields "missing", so a request path can still be formed.
std::string lookup_string(GVariant* options, const char* key) {
    const char* value = nullptr;
    if (!g_variant_lookup(options, key, "&s", &value)) return "missing";
    return value;
}

}  // namespace

// A function-local static, so the daemon starts on first use and is stopped at process exit.
void use_private_session_bus() {
    static PrivateBus bus;
}

struct FakePortal::Impl {
    static GDBusNodeInfo* info() {
        // Parsed once and kept for the life of the process.
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        return node;
    }

    // Wakes every waiter in wait_for_event after each new event.
    static void record(FakePortal* self, std::string event) {
        std::lock_guard lock(self->mutex_);
        self->events_.push_back(std::move(event));
        self->changed_.notify_all();
    }

    // This FakePortal is the callback data. A registration that fails returns 0 and is not kept
    // for later unregistration.
    static void export_object(FakePortal* self, const std::string& path, const char* interface,
                              const GDBusInterfaceVTable* vtable) {
        unsigned id = g_dbus_connection_register_object(self->connection_, path.c_str(),
                                                        g_dbus_node_info_lookup_interface(info(), interface),
                                                        vtable, self, nullptr, nullptr);
        if (id != 0) self->registrations_.push_back(id);
    }

    // The signal goes to the calling client only, on the request's path, carrying the code and
    // results.
    static void respond(FakePortal* self, const char* sender, const std::string& request, std::uint32_t code,
                        GVariant* results) {
        g_dbus_connection_emit_signal(self->connection_, sender, request.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
    }

    static void on_method(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        const std::string iface = interface;
        if (iface == "org.freedesktop.portal.Request") {
            // The event names the method that created this request. An unknown path records an
            // empty name, because operator[] inserts one.
            record(self, "Request.Close " + self->request_methods_[path]);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (iface == "org.freedesktop.portal.Session") {
            record(self, "Session.Close");
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const std::string name = method;
        record(self, name);
        std::string element;
        // Drops the sender's leading character and turns dots into underscores. Example: ":1.42"
        // gives "1_42".
        for (const char* p = sender + 1; *p != '\0'; ++p) element += *p == '.' ? '_' : *p;
        // Every ScreenCast method in kXml takes its options dictionary last. The reference taken
        // here is released on each path out.
        GVariant* options = g_variant_get_child_value(params, g_variant_n_children(params) - 1);
        const std::string request = std::string(kPortalPath) + "/request/" + element + "/" +
                                    lookup_string(options, "handle_token");
        const Behaviour& b = self->behaviour_;

        if (name == "OpenPipeWireRemote") {
            g_variant_unref(options);
            if (b.open_remote_fails) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotAllowed",
                                                           "not this time");
                return;
            }
            // The list takes pair[0]. pair[1] is kept open until the thread ends, so the client's
            // end stays connected.
            int pair[2];
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            self->remote_fds_.push_back(pair[1]);
            GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[0], 1);
            // The handle 0 is an index into the attached descriptor list.
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
            g_object_unref(fds);
            return;
        }

        // The reply carrying the request path is sent before any Response signal for it.
        self->request_methods_[request] = name;
        export_object(self, request, "org.freedesktop.portal.Request", vtable());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // The session object is exported before the response that names it.
        if (name == "CreateSession") {
            const std::string session = std::string(kPortalPath) + "/session/" + element + "/" +
                                        lookup_string(options, "session_handle_token");
            export_object(self, session, "org.freedesktop.portal.Session", vtable());
            g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
            respond(self, sender, request, b.create_code, g_variant_builder_end(&results));
        } else if (name == "SelectSources") {
            {
                std::lock_guard lock(self->mutex_);
                GVariantIter iter;
                g_variant_iter_init(&iter, options);
                const char* key = nullptr;
                GVariant* value = nullptr;
                while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
                    gchar* printed = g_variant_print(value, TRUE);
                    self->select_options_[key] = printed;
                    g_free(printed);
                    g_variant_unref(value);
                }
            }
            respond(self, sender, request, b.select_code, g_variant_builder_end(&results));
        } else if (name == "Start") {
            // Each configured node becomes one stream entry with an empty property dictionary.
            if (b.start_answer == Answer::Respond) {
                GVariantBuilder streams;
                g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
                for (std::uint32_t node : b.streams) {
                    g_variant_builder_add(&streams, "(u@a{sv})", node, g_variant_new("a{sv}", nullptr));
                }
                g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
                respond(self, sender, request, b.start_code, g_variant_builder_end(&results));
            } else {
                // Any other answer leaves the request without a response. The unused builder must
                // still be cleared.
                g_variant_builder_clear(&results);
                if (b.start_answer == Answer::Vanish) {
                    // Releases the portal name asynchronously, so the client sees the portal
                    // disappear in the middle of the call.
                    g_dbus_connection_call(self->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "ReleaseName",
                                           g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
                }
            }
        }
        g_variant_unref(options);
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError** error, gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        // version is the only property. Any other name is reported as unknown.
        if (std::string(name) == "version") return g_variant_new_uint32(self->behaviour_.version);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    static const GDBusInterfaceVTable* vtable() {
        // There is no set_property handler.
        static const GDBusInterfaceVTable v = {on_method, on_get_property, nullptr, {}};
        return &v;
    }
};

// Waits for ready_, so the connection, the exported object and any owned name exist before the
// test goes on.
FakePortal::FakePortal(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    use_private_session_bus();
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
}

void FakePortal::run() {
    // Pushed as the thread's default context, so the connection's callbacks are dispatched on this
    // thread.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    // A connection closed by the bus does not end the test process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    Impl::export_object(this, kPortalPath, "org.freedesktop.portal.ScreenCast", Impl::vtable());
    if (behaviour_.own_name) {
        GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
    }
    // The loop is created before ready_ is set, so the destructor always has a loop to quit.
    loop_ = g_main_loop_new(context_, FALSE);
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
        changed_.notify_all();
    }
    g_main_loop_run(loop_);

    // Runs on the portal thread once the loop has returned, so no callback can race with the
    // cleanup.
    for (unsigned id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    for (int fd : remote_fds_) ::close(fd);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

FakePortal::~FakePortal() {
    // The quit is run on the portal's own context, where the loop is running. The join then waits
    // for the cleanup in run.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
}

std::vector<std::string> FakePortal::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Returns true as soon as a matching event is recorded, including one recorded earlier, or false
// once the limit has passed.
bool FakePortal::wait_for_event(const std::string& event, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& e : events_) {
            if (e == event) return true;
        }
        return false;
    });
}

std::map<std::string, std::string> FakePortal::select_options() const {
    std::lock_guard lock(mutex_);
    return select_options_;
}

}  // namespace remote_desktop_core::test
