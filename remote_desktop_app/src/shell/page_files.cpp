/*
 * Turns the embedded Brotli streams into the page's served files and builds the page's policy
 * header. decode_page_files decompresses each stream whole, checks its size, and files it by key
 * with a MIME type chosen from the key's suffix. content_security_policy adds the script hash to
 * the fixed policy from settings.
 */
#include "shell/page_files.hpp"

#include "shell/settings.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace remote_desktop_app::shell {

namespace {

std::expected<std::vector<std::uint8_t>, std::string> decode(const EmbeddedFile& f) {
    // One byte of room beyond the stored size shows a stream that runs longer.
    std::vector<std::uint8_t> out(f.decoded_size + 1);
    std::size_t out_size = out.size();
    const auto result = BrotliDecoderDecompress(f.size, f.data, &out_size, out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::unexpected(fmt::format("embedded file {} does not decode to {} bytes", f.key, f.decoded_size));
    }
    if (out_size != f.decoded_size) {
        return std::unexpected(
            fmt::format("embedded file {} decodes to {} bytes instead of {}", f.key, out_size, f.decoded_size));
    }
    out.resize(out_size);
    return out;
}

}  // namespace

// Matching is by exact, case-sensitive suffix, so ".HTML" or ".htm" fall through to
// application/octet-stream.
std::string_view mime_type_for(std::string_view key) {
    if (key.ends_with(".html")) return "text/html";
    if (key.ends_with(".js")) return "text/javascript";
    if (key.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

// The first failing file ends the whole decode. emplace keeps the first entry for a key, so a
// repeated key does not replace an earlier file.
std::expected<PageFiles, std::string> decode_page_files(std::span<const EmbeddedFile> files) {
    PageFiles decoded;
    for (const auto& f : files) {
        auto bytes = decode(f);
        if (!bytes) return std::unexpected(bytes.error());
        decoded.emplace(f.key, PageFile{std::string(mime_type_for(f.key)), std::move(*bytes)});
    }
    return decoded;
}

std::string content_security_policy(std::string_view script_hash) {
    constexpr std::string_view script_src = "script-src 'self'";
    std::string policy(settings::kContentSecurityPolicy);
    // The hash goes right after "script-src 'self'", giving "script-src 'self' <hash>;". The other
    // directives are left as they are.
    policy.insert(policy.find(script_src) + script_src.size(), fmt::format(" {}", script_hash));
    return policy;
}

}  // namespace remote_desktop_app::shell
