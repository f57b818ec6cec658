// The stored password hash's PHC reader; an accepted string written again
// reads back as the same fields.
#include "check.hpp"
#include "connection/phc.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote_desktop_core::connection::auth;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto phc = parse_phc(text);
    if (const auto bytes = b64_decode(text)) FUZZ_CHECK(b64_encode(*bytes) == text);
    if (!phc) return 0;
    const auto again = parse_phc(format_phc(*phc));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *phc);
    return 0;
}
