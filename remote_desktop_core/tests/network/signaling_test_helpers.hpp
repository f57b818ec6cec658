/*
 * Shared helpers for signaling client tests: a hook that stops a client's supervisor task, a
 * filter over captured log lines, a wait on a boolean watch flag, and creating and connecting a
 * client. The waits and the connect run async tasks to completion with runtime::block_on, so they
 * block the calling thread until done.
 */
#pragma once

#include "log/test_sink.hpp"
#include "network/signaling_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "support/eventually.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace remote_desktop_core::network {

// Reaches into the client for what no caller can do: end its supervisor.
struct SignalingClientTestAccess {
    // Abort only requests the stop; blocking on join makes sure the supervisor has finished before
    // the test goes on.
    static void end_supervisor(SignalingClient& client) {
        client.supervisor_.abort();
        runtime::block_on(client.supervisor_.join());
    }
};

}  // namespace remote_desktop_core::network

namespace remote_desktop_core::network::test {

using namespace std::chrono_literals;

using remote_desktop_core::test::eventually;

// Messages of one level that start with `prefix`, in order.
inline std::vector<std::string> lines(const log::TestSink& sink, log::Level level, std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& m : sink.messages(level)) {
        // Keeps the sink's order and drops lines of that level that lack the prefix.
        if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
}

// Waits until the flag reads `want`; false if it does not within `limit`.
inline bool wait_online(runtime::WatchReceiver<bool>& flag, bool want, runtime::Duration limit = 5s) {
    // The deadline is fixed up front, so changes that leave the flag at the wrong value only use
    // up the remaining time instead of restarting it. A timeout, or a false result from changed(),
    // ends the wait with one last comparison.
    return runtime::block_on([](runtime::WatchReceiver<bool>& f, bool w, runtime::Duration l) -> runtime::Task<bool> {
        const auto deadline = std::chrono::steady_clock::now() + l;
        for (;;) {
            if (f.borrow() == w) co_return true;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= runtime::Duration::zero()) co_return false;
            auto changed = co_await runtime::with_timeout(left, f.changed());
            if (!changed || !*changed) co_return f.borrow() == w;
        }
    }(flag, want, limit));
}

inline std::shared_ptr<SignalingClient> make_client(const std::string& url, const std::string& number) {
    auto client = SignalingClient::create(url);
    // An empty number leaves the session id unset.
    if (!number.empty()) client->set_session_id(number);
    return client;
}

inline Result<void> connect(SignalingClient& client) { return runtime::block_on(client.connect()); }

}  // namespace remote_desktop_core::network::test
