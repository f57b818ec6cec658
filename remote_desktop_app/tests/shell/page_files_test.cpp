/*
 * Checks the page files compiled into the binary. decode_page_files turns
 * generated::kEmbeddedFiles into decoded bytes with MIME types, and these must match the built UI
 * files under RDA_UI_DIST byte for byte. generated::kScriptHash must be the quoted SHA-256 source
 * for the decoded script, and content_security_policy must add it to script-src alone. Entries
 * whose sizes or data do not match make decoding fail, with the key in the message. The window
 * icon must be a 32 by 32 RGBA image with transparent corners.
 */
#include "shell/context.hpp"
#include "shell/embedded_files.hpp"
#include "shell/page_files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace remote_desktop_app::shell {
namespace {

std::vector<std::uint8_t> read_dist(const std::string& key) {
    std::ifstream in(std::string(RDA_UI_DIST) + key, std::ios::binary);
    EXPECT_TRUE(in.good()) << key;
    // Reads the whole file; a missing file gives an empty vector after the failed expectation.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(PageFilesTest, EveryEmbeddedFileDecodesToTheBuiltPage) {
    std::vector<std::string> keys;
    for (const auto& f : generated::kEmbeddedFiles) keys.emplace_back(f.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"/assets/index-B4GCOx6f.js", "/index.html", "/assets/index-CeOrec96.css"}));

    auto files = decode_page_files(generated::kEmbeddedFiles);
    ASSERT_TRUE(files.has_value()) << files.error();
    for (const auto& f : generated::kEmbeddedFiles) {
        const auto& decoded = files->at(f.key);
        EXPECT_EQ(decoded.bytes.size(), f.decoded_size) << f.key;
        EXPECT_EQ(decoded.bytes, read_dist(f.key)) << f.key;
        // The stored stream is smaller than its decoded bytes for every entry.
        EXPECT_LT(f.size, f.decoded_size) << f.key;
    }
    EXPECT_EQ(files->at("/index.html").mime_type, "text/html");
    EXPECT_EQ(files->at("/assets/index-B4GCOx6f.js").mime_type, "text/javascript");
    EXPECT_EQ(files->at("/assets/index-CeOrec96.css").mime_type, "text/css");

    const auto page = text(files->at("/index.html").bytes);
    EXPECT_NE(page.find("\"/assets/index-B4GCOx6f.js\""), std::string::npos);
    EXPECT_NE(page.find("\"/assets/index-CeOrec96.css\""), std::string::npos);
    EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(PageFilesTest, StoredScriptHashIsTheDigestOfTheDecodedScript) {
    auto files = decode_page_files(generated::kEmbeddedFiles);
    ASSERT_TRUE(files.has_value());
    const auto& script = files->at("/assets/index-B4GCOx6f.js").bytes;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(script.data(), script.size(), digest);
    unsigned char base64[64] = {};
    // EVP_EncodeBlock writes padded base64 and returns its length without the NUL: 32 digest bytes
    // give 44 characters, which fit the 64-byte buffer.
    const int n = EVP_EncodeBlock(base64, digest, sizeof digest);
    const std::string expected = "'sha256-" + std::string(reinterpret_cast<char*>(base64), n) + "'";
    EXPECT_EQ(std::string(generated::kScriptHash), expected);
    // 8 characters of 'sha256-, 44 of base64 and the closing quote give 53.
    EXPECT_EQ(expected.size(), 53u);
}

TEST(PageFilesTest, PolicyAddsTheHashToScriptSourcesOnly) {
    const std::string hash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
    EXPECT_EQ(content_security_policy(hash),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
              "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='; connect-src 'self' ws: wss: http: https:;");
    auto context = create_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->content_security_policy, content_security_policy(generated::kScriptHash));
    // Pins the size of the built access list, so adding or dropping an entry shows up here.
    EXPECT_EQ(context->access.allowed.size(), 102u);
}

TEST(PageFilesTest, AStreamThatIsDamagedOrOfAnotherSizeFailsStartUp) {
    const auto& js = generated::kEmbeddedFiles[0];
    const std::vector<unsigned char> damaged(64, 0xff);
    // Four broken versions of the first entry: decoded size one short, one over, the stream cut in
    // half, and 64 bytes of 0xff in place of the stream.
    const EmbeddedFile cases[] = {
        {js.key, js.data, js.size, js.decoded_size - 1},
        {js.key, js.data, js.size, js.decoded_size + 1},
        {js.key, js.data, js.size / 2, js.decoded_size},
        {js.key, damaged.data(), damaged.size(), js.decoded_size},
    };
    for (const auto& c : cases) {
        // Each case is decoded on its own, as a one-element span.
        auto files = decode_page_files({&c, 1});
        ASSERT_FALSE(files.has_value()) << c.size << " " << c.decoded_size;
        EXPECT_NE(files.error().find(js.key), std::string::npos) << files.error();
    }
}

TEST(PageFilesTest, WindowIconIs32SquareWithTransparentCorners) {
    const auto icon = window_icon_rgba();
    ASSERT_EQ(icon.size(), 32u * 32u * 4u);
    // Pixels are RGBA in row-major order, so alpha of (x, y) is byte (y*32+x)*4+3; (31, 31) is
    // byte 4095, the last one.
    auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 0), 0);
    EXPECT_EQ(alpha(0, 31), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    // The dark blue square between corner and monitor.
    const auto* edge = &icon[(16 * 32 + 1) * 4];
    EXPECT_EQ(std::vector<int>(edge, edge + 4), (std::vector<int>{26, 42, 68, 255}));
}

}  // namespace
}  // namespace remote_desktop_app::shell
