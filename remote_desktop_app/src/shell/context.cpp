/*
 * Builds the window shell's starting context and runs work on a dedicated thread. create_context
 * decodes the embedded page files, derives the content security policy from the script hash, and
 * bundles both with the access list and icon into one AppContext. A decode failure returns only
 * the error text. run_on_thread starts a pthread with a chosen stack size and joins it before
 * returning. signaling_url picks the signaling server address.
 */
#include "shell/context.hpp"

#include "text/utf8.hpp"

#include <fmt/format.h>
#include <pthread.h>

namespace remote_desktop_app::shell {

namespace generated {
extern const unsigned char kWindowIcon[kIconSize * kIconSize * 4];
}  // namespace generated

std::span<const unsigned char> window_icon_rgba() { return generated::kWindowIcon; }

// Stops at the first file that fails to decode and returns that file's message. No partial context
// is built.
std::expected<AppContext, std::string> create_context(std::span<const EmbeddedFile> files, std::string_view script_hash) {
    auto decoded = decode_page_files(files);
    if (!decoded) return std::unexpected(decoded.error());
    return AppContext{std::move(*decoded), content_security_policy(script_hash), AccessList::build(),
                      window_icon_rgba()};
}

std::expected<AppContext, std::string> create_context() {
    return create_context(generated::kEmbeddedFiles, generated::kScriptHash);
}

namespace {

struct ThreadWork {
    const std::function<void()>* work;
    const char* name;
};

void* thread_main(void* arg) {
    auto* w = static_cast<ThreadWork*>(arg);
    ::pthread_setname_np(::pthread_self(), w->name);
    (*w->work)();
    return nullptr;
}

}  // namespace

// The ThreadWork sits on this stack frame, which is safe only because the join below waits for the
// thread. If setting the stack size fails, no thread is created, the attributes are still
// destroyed, and that error number is returned.
int run_on_thread(std::size_t stack_size, const char* name, const std::function<void()>& work) {
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc != 0) return rc;
    rc = ::pthread_attr_setstacksize(&attr, stack_size);
    ThreadWork w{&work, name};
    pthread_t thread{};
    if (rc == 0) rc = ::pthread_create(&thread, &attr, thread_main, &w);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return rc;
    return ::pthread_join(thread, nullptr);
}

std::string signaling_url(const char* value, std::string_view default_host) {
    if (value != nullptr && *value != '\0' && remote_desktop_core::text::is_valid_utf8(value)) return value;
    return fmt::format("wss://{}/morvik/ws", default_host);
}

}  // namespace remote_desktop_app::shell
