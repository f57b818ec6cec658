// The strict JSON reader on any text; an accepted document written again
// reads back as the same value.
#include "check.hpp"
#include "json/strict_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote_desktop_core::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto doc = parse(text);
    if (!doc) {
        FUZZ_CHECK(doc.error().find(" at line ") != std::string::npos);
        return 0;
    }
    const auto value = doc->to_json();
    const auto again = parse(value.dump());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->to_json() == value);
    return 0;
}
