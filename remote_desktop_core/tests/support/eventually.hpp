#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace remote_desktop_core::test {

// Polls `ready` every `step` until it holds or `limit` has passed; true if it held.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace remote_desktop_core::test
