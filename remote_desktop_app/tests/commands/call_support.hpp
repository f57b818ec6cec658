#pragma once

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace remote_desktop_app::test {

// An AppState whose identity file lives in a fresh directory and whose
// manager points at a closed local port.
struct StateFixture {
    StateFixture();
    remote_desktop_core::test::TempDir dir;
    std::filesystem::path identity_path;
    std::shared_ptr<AppState> state;
};

// One dispatched call: whether it was handled and, when it was, its answer.
struct CallResult {
    bool handled = false;
    std::optional<commands::Outcome> outcome;  // none: not handled, or no answer in time
};

// Parses `body` (a JSON object) and dispatches the call; waits up to `limit` for the answer.
CallResult call(const std::shared_ptr<AppState>& state, std::string name, std::string_view body = "{}",
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// The answer as JSON, or the failure text; an empty optional for raw bytes.
std::string json_of(const commands::Outcome& outcome);

}  // namespace remote_desktop_app::test
