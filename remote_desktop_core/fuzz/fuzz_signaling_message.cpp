// A signaling frame from the server; an accepted one written again reads
// back as the same message.
#include "check.hpp"
#include "network/signaling_message.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using remote_desktop_core::network::SignalingMessage;
    const auto message = SignalingMessage::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    const auto text = message->to_json();
    FUZZ_CHECK(text.has_value());
    const auto again = SignalingMessage::from_json(*text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *message);
    return 0;
}
