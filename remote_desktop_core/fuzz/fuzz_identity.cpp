// The identity file's content; an accepted one written again reads back as
// the same number and hash.
#include "check.hpp"
#include "connection/identity.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using remote_desktop_core::connection::identity::StoredIdentity;
    const auto stored = StoredIdentity::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!stored) return 0;
    const auto text = stored->to_json();
    FUZZ_CHECK(text.has_value());
    const auto again = StoredIdentity::from_json(*text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->session_id == stored->session_id);
    FUZZ_CHECK(again->password_hash == stored->password_hash);
    return 0;
}
