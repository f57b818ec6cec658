// What the page sends to the command bridge: the input is a call body, and
// also the rest of a bridge path. An accepted body is a JSON object of at
// most 1 MiB in UTF-8; a decoded command name encoded again decodes the same.
#include "check.hpp"
#include "shell/bridge_reader.hpp"
#include "text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote_desktop_app::shell;
    const std::span<const std::uint8_t> body(data, size);
    const auto args = read_arguments("cmd", body);
    if (args) {
        FUZZ_CHECK(size <= kMaxCallBody);
        FUZZ_CHECK(remote_desktop_core::text::is_valid_utf8(body));
        FUZZ_CHECK(args->kind() == remote_desktop_core::json::Node::Kind::Object);
    } else {
        FUZZ_CHECK(args.error().starts_with("Command cmd refused: its arguments are "));
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto name = command_name("/__ipc/" + std::string(text));
    if (text.find('%') == std::string_view::npos) FUZZ_CHECK(name == text);
    if (!name) return 0;
    std::string encoded = "/__ipc/";
    for (const unsigned char c : *name) {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        encoded += escape;
    }
    FUZZ_CHECK(command_name(encoded) == name);
    if (!text.starts_with("/__ipc/")) FUZZ_CHECK(!command_name(text));
    return 0;
}
