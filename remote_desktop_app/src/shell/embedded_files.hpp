#pragma once

#include <cstddef>

// The page as the build embeds it (see ui/scripts/embed.mjs).
namespace remote_desktop_app::shell {

struct EmbeddedFile {
    const char* key;             // path below the built page, with a leading "/"
    const unsigned char* data;   // one complete Brotli stream
    std::size_t size;            // stored bytes
    std::size_t decoded_size;    // bytes after decompression
};

namespace generated {
inline constexpr std::size_t kEmbeddedFileCount = 3;
extern const EmbeddedFile kEmbeddedFiles[kEmbeddedFileCount];
// 'sha256-<Base64 of the decoded script's digest>'
extern const char kScriptHash[];
}  // namespace generated

}  // namespace remote_desktop_app::shell
