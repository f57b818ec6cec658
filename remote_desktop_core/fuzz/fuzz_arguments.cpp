// A command's arguments as the page sends them, read by each argument reader
// for the keys the call carries and one it lacks. Every refusal names the
// key and the command; a u32 read also reads as the same u64; an accepted
// event written again reads back the same.
#include "check.hpp"
#include "commands/arguments.hpp"
#include "shell/bridge_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using remote_desktop_app::commands::Arguments;
using remote_desktop_core::input::InputEvent;

void check_refusal(const std::string& error, std::string_view key) {
    FUZZ_CHECK(error.starts_with("invalid args `" + std::string(key) + "` for command `cmd`: "));
}

void read_key(const Arguments& args, std::string_view key) {
    const bool present = args.has(key);
    const auto text = args.string(key);
    const auto u32 = args.u32(key);
    const auto u64 = args.u64(key);
    const auto event = args.event(key);
    if (!present) FUZZ_CHECK(!text && !u32 && !u64 && !event);
    if (!text) check_refusal(text.error(), key);
    if (!u32) check_refusal(u32.error(), key);
    if (!u64) check_refusal(u64.error(), key);
    if (!event) check_refusal(event.error(), key);
    if (u32) FUZZ_CHECK(u64 && *u64 == *u32);
    if (event) {
        const auto again = InputEvent::from_json(event->to_bytes());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *event);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto node = remote_desktop_app::shell::read_arguments("cmd", std::span<const std::uint8_t>(data, size));
    if (!node) return 0;
    const Arguments args("cmd", *node);
    FUZZ_CHECK(args.command() == "cmd");
    std::vector<std::string> keys{"peerId"};
    for (const auto& member : node->members()) {
        if (keys.size() == 8) break;
        keys.push_back(member.key);
    }
    for (const auto& key : keys) read_key(args, key);
    return 0;
}
