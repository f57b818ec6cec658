/*
 * Sets up the shared AppState record with OpenH264 as its default decoder factory, and caches the
 * manager's live-session owner.
 */
#include "state/app_state.hpp"

#include "decode/openh264_decoder.hpp"

#include <utility>

namespace remote_desktop_app::state {

namespace {

// Wraps the concrete decoder's creation result as a VideoDecoder pointer, passing any error
// through unchanged.
core::Result<std::unique_ptr<core::decode::VideoDecoder>> openh264_decoder() {
    auto decoder = core::decode::OpenH264Decoder::create();
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    return std::make_unique<core::decode::OpenH264Decoder>(std::move(*decoder));
}

}  // namespace

// The manager is moved into a shared async mutex. Its live session is read through try_lock, which
// cannot be contended here.
AppState::AppState(core::connection::Identity id, core::connection::ConnectionManager m,
                   std::shared_ptr<core::runtime::Notifier> cancel_handle)
    : identity(std::move(id)),
      manager(std::make_shared<core::runtime::AsyncMutex<core::connection::ConnectionManager>>(std::move(m))),
      make_decoder(openh264_decoder),
      cancel(std::move(cancel_handle)) {
    // Nothing else holds the new manager's lock yet.
    live = (*manager->try_lock())->live;
}

}  // namespace remote_desktop_app::state
