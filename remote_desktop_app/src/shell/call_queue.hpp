#pragma once

#include "shell/bridge.hpp"

#include <gio/gio.h>

#include <cstddef>
#include <memory>
#include <string>

// Call bodies read and checked away from the GTK main thread: a large body
// would stall the window while it is read and parsed.
namespace remote_desktop_app::shell {

// A body of at most this many bytes is read and checked at once on the main
// thread when no call waits before it: that costs less than the hand-over.
inline constexpr std::size_t kInlineCallBody = 16 * 1024;

class CallQueue {
public:
    // `access` must outlive the queue.
    CallQueue(Dispatcher dispatcher, const AccessList& access);
    // On the main thread: waits for the body being read, then drops what is
    // still queued (those calls are answered with the internal-error text).
    ~CallQueue();
    CallQueue(const CallQueue&) = delete;
    CallQueue& operator=(const CallQueue&) = delete;

    // On the main thread. Reads no more of `body` (taken over; may be null)
    // than 1 MiB and one chunk; calls reach the dispatcher on the main
    // thread in the order they were submitted.
    void submit(std::string name, GInputStream* body, commands::Responder responder);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    GThreadPool* reader_ = nullptr;
};

}  // namespace remote_desktop_app::shell
