// The program: start-up step by step, then the window's main loop.
#include "commands/dispatcher.hpp"
#include "connection/connection_manager.hpp"
#include "connection/identity.hpp"
#include "log/log.hpp"
#include "shell/context.hpp"
#include "shell/shutdown.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RD_SIGNALING_HOST
#error "RD_SIGNALING_HOST must name the default signaling server"
#endif

namespace {

namespace core = remote_desktop_core;
namespace app = remote_desktop_app;

constexpr int kShellFailure = 101;

[[noreturn]] void fail_shell(const std::string& message) {
    std::fflush(stdout);
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    std::_Exit(kShellFailure);
}

// Two programs on one config folder would register the same number and save
// over each other: the first one holds this lock until it ends (the kernel
// drops it with the process; the web processes do not inherit it).
std::optional<std::string> lock_config_folder(const std::filesystem::path& folder) {
    const auto path = folder / "instance.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
    const int error = errno;
    if (error == EWOULDBLOCK) return fmt::format("Morvik уже запущен с папкой настроек {}", folder.string());
    return fmt::format("Не удалось занять папку настроек {}: {}", folder.string(), std::strerror(error));
}

// WebKit moves some of its threads (the window's IPC receivers, the web
// process's event dispatcher) to real-time scheduling wherever it can. A
// real-time thread that spins on a lock gives way to no ordinary thread, so
// it can starve everything else on its core, the pictures' way included, for
// up to a second. So this process and every one it starts get no real-time
// priority: a limit of 0, which CAP_SYS_NICE (root) would override, so that
// capability goes too, from the bounding set as well so that the web
// processes' exec does not bring it back. Where the kernel refuses, WebKit
// asks RealtimeKit on the system bus instead; nothing here uses that bus, so
// it is pointed where no bus answers.
void keep_off_real_time() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_RTPRIO, &none);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/dev/null", 1);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_NICE, 0, 0);
    // Without CAP_SETPCAP this fails, and then CAP_SYS_NICE is not ours either.
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, caps) != 0) return;
    const auto bit = static_cast<__u32>(1u << (CAP_SYS_NICE % 32));
    auto& word = caps[CAP_SYS_NICE / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    ::syscall(SYS_capset, &header, caps);
}

}  // namespace

int main() {
    // Each session starts threads of its own (capture, input, the WebRTC
    // stack's); with an arena per new thread the memory they freed stays
    // spread over more and more arenas, and the host grew ~10 MB a session.
    // Two arenas hold it flat after a few sessions.
    ::mallopt(M_ARENA_MAX, 2);
    // WebKit reads these when its processes start; no other thread exists yet.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    keep_off_real_time();
    core::log::install_output();

    core::connection::ConnectionManager manager(app::shell::signaling_url(std::getenv("SIGNALING_URL"), RD_SIGNALING_HOST));
    auto cancel = manager.cancel;
    auto identity = core::connection::Identity::load_or_create();
    if (!identity) {
        std::fprintf(stderr, "Не удалось прочитать конфиг Morvik: %s\n", identity.error().to_string().c_str());
        return 1;
    }
    if (const auto taken = lock_config_folder(identity->path.parent_path())) {
        std::fprintf(stderr, "%s\n", taken->c_str());
        return 1;
    }
    // Without a saved secret the number goes unproven (a relay that binds
    // numbers then lets anyone bind it first); the program still works.
    if (auto secret = identity->ensure_signaling_secret()) {
        manager.signaling_secret = std::move(*secret);
    } else {
        std::fprintf(stderr, "Не удалось сохранить секрет сигналинга: %s\n", secret.error().to_string().c_str());
    }
    auto state = std::make_shared<app::AppState>(std::move(*identity), std::move(manager), std::move(cancel));

    std::optional<std::expected<app::shell::AppContext, std::string>> context;
    const int started = app::shell::run_on_thread(app::shell::kContextStackSize, "app-context",
                                                  [&] { context = app::shell::create_context(); });
    if (started != 0) fail_shell(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(started)));
    if (!*context) fail_shell(fmt::format("the generated application context failed during creation: {}", context->error()));

    if (!gtk_init_check(nullptr, nullptr)) {
        fail_shell("error while running the application: cannot open the display");
    }
    const app::shell::Dispatcher dispatcher = [state](app::commands::Call& call) {
        return app::commands::dispatch(state, call);
    };
    const auto window = app::shell::open_main_window(**context, dispatcher);
    g_signal_connect(window.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    app::shell::quit_main_loop_on_signals();
    gtk_main();
    // The partner of a live session learns at once that it is over.
    app::shell::end_live_session(dispatcher);

    // Workers may still wait (a portal dialog can take 90 s): leave without
    // running any destructor.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}
