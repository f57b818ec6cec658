/*
 * Parses one unsigned argument per setting command, clamps it and stores it atomically in the
 * application state, answering the call at once with no lock taken.
 */
#include "commands/settings.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace remote_desktop_app::commands {

namespace {

// One atomic store, no lock: answered on the calling thread.
void set_setting(Call& call, std::string_view key, std::atomic<std::uint32_t>& slot,
                 std::uint32_t (*clamp)(std::uint32_t)) {
    auto value = Arguments(call.name, call.args).u32(key);
    // A missing or malformed argument answers its error text and leaves the stored value as it
    // was.
    if (!value) {
        call.responder.answer(failure(std::move(value.error())));
        return;
    }
    slot.store(clamp(*value));
    call.responder.answer(Value(nlohmann::json(nullptr)));
}

}  // namespace

void set_fps(AppState& state, Call& call) {
    // For example 5 is stored as 10 and 120 as 60.
    set_setting(call, "fps", state.fps, [](std::uint32_t v) { return std::clamp<std::uint32_t>(v, 10, 60); });
}

void set_quality(AppState& state, Call& call) {
    set_setting(call, "quality", state.quality, [](std::uint32_t v) { return std::min<std::uint32_t>(v, 2); });
}

}  // namespace remote_desktop_app::commands
