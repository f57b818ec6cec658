#pragma once

#include "shell/embedded_files.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace remote_desktop_app::shell {

struct PageFile {
    std::string mime_type;
    std::vector<std::uint8_t> bytes;
};

// Decoded page files by key.
using PageFiles = std::map<std::string, PageFile, std::less<>>;

// Decodes each stream once, whole; a stream that is damaged or does not
// decode to exactly its stored size fails, naming the key.
std::expected<PageFiles, std::string> decode_page_files(std::span<const EmbeddedFile> files);

std::string_view mime_type_for(std::string_view key);

// The policy with the script hash added to script-src (a hash in style-src
// would switch 'unsafe-inline' off).
std::string content_security_policy(std::string_view script_hash);

}  // namespace remote_desktop_app::shell
