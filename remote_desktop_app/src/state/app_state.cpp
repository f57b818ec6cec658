#include "state/app_state.hpp"

#include <utility>

namespace remote_desktop_app::state {

AppState::AppState(core::connection::Identity id, core::connection::ConnectionManager m,
                   std::shared_ptr<core::runtime::Notifier> cancel_handle)
    : identity(std::move(id)),
      manager(std::make_shared<core::runtime::AsyncMutex<core::connection::ConnectionManager>>(std::move(m))),
      cancel(std::move(cancel_handle)) {
    // Nothing else holds the new manager's lock yet.
    live = (*manager->try_lock())->live;
}

}  // namespace remote_desktop_app::state
