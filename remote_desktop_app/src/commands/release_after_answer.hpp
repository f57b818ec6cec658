#pragma once

#include "runtime/runtime.hpp"

#include <memory>
#include <utility>

namespace remote_desktop_app::commands {

// Keeps `guard` until the call has been answered: the release is queued on
// this task's strand, behind the handler that returns the command's answer
// and hands it to the responder. A command that waited behind the lock (a
// disconnect) therefore answers after this one. Call it last, right before
// co_return, with no suspension in between.
template <class Guard>
remote_desktop_core::runtime::Task<void> release_after_answer(Guard guard) {
    auto executor = co_await remote_desktop_core::runtime::asio::this_coro::executor;
    auto held = std::make_shared<Guard>(std::move(guard));
    auto release = [held = std::move(held)]() mutable { held.reset(); };
    remote_desktop_core::runtime::asio::post(executor, std::move(release));
}

}  // namespace remote_desktop_app::commands
