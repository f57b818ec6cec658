// An input event from the viewer; an accepted one written again reads back
// as the same event.
#include "check.hpp"
#include "input/events.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using remote_desktop_core::input::InputEvent;
    const auto event = InputEvent::from_json(std::span<const std::uint8_t>(data, size));
    if (!event) return 0;
    const auto bytes = event->to_bytes();
    FUZZ_CHECK(!bytes.empty());
    const auto again = InputEvent::from_json(bytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *event);
    return 0;
}
