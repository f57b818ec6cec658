// An offer or answer from the partner, checked before GStreamer's lenient
// SDP parser sees it. The verdict does not depend on the line ends, and an
// accepted description stays accepted with one more attribute line.
#include "check.hpp"
#include "network/sdp_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using remote_desktop_core::network::check_sdp;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto verdict = check_sdp(text);
    if (text.find('\r') == std::string_view::npos) {
        std::string crlf;
        for (const char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        const auto again = check_sdp(crlf);
        FUZZ_CHECK(again.has_value() == verdict.has_value());
        if (!verdict) FUZZ_CHECK(again.error() == verdict.error());
    }
    if (!verdict) {
        FUZZ_CHECK(!verdict.error().empty());
        return 0;
    }
    FUZZ_CHECK(text.starts_with("v="));
    FUZZ_CHECK(check_sdp(std::string(text) + "\na=x-extra:1\n").has_value());
    return 0;
}
