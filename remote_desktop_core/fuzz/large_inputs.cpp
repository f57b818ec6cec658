// Writes one large input per target into <dir>/<target>/, each a few hundred
// KiB of many small values (the shape that once made the JSON reader
// quadratic). Run under a per-input time limit, they fail any super-linear
// reader that the short fuzz runs, with their small inputs, would not notice.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kSize = 256 << 10;

// "0,0,...,0" with a line break now and then, about `bytes` long.
std::string zeros(std::size_t bytes) {
    std::string text = "0";
    while (text.size() < bytes) text += text.size() % 64 == 0 ? ",\n0" : ",0";
    return text;
}

void write(const std::filesystem::path& dir, const std::string& target, const std::string& name,
           const std::string& bytes) {
    std::filesystem::create_directories(dir / target);
    std::ofstream(dir / target / name, std::ios::binary) << bytes;
}

// Data-channel messages in the fuzz target's framing, the message split into fragments.
std::string fragmented(const std::string& message) {
    constexpr std::size_t piece = 60000;
    std::string out;
    for (std::size_t offset = 0; offset < message.size(); offset += piece) {
        const auto chunk = message.substr(offset, piece);
        const std::size_t length = chunk.size() + 2;
        out += static_cast<char>(length & 0xFF);
        out += static_cast<char>(length >> 8);
        out += '\x05';
        out += offset + piece >= message.size() ? '\x01' : '\x00';
        out += chunk;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    write(dir, "strict_reader", "numbers", "[" + zeros(kSize) + "]");
    std::string keys = "{";
    for (std::size_t i = 0; keys.size() < kSize; ++i) keys += "\"k" + std::to_string(i) + "\":[],\n";
    write(dir, "strict_reader", "keys", keys + "\"z\":{}}");
    write(dir, "signaling_message", "payload",
          R"({"type":"offer","from":"1","to":"2","payload":[)" + zeros(kSize) + "]}");
    write(dir, "signaling_message", "skipped", R"({"type":"t","x":[)" + zeros(kSize) + "]}");
    write(dir, "input_event", "skipped", R"({"MouseMove":{"x":1,"y":2,"z":[)" + zeros(kSize) + "]}}");
    write(dir, "input_event", "clipboard", R"({"ClipboardSet":{"text":")" + std::string(kSize, 'a') + "\"}}");
    write(dir, "wire_format", "input", fragmented("\x02" R"({"MouseMove":{"x":1,"y":2,"z":[)" + zeros(kSize) + "]}}"));
    std::string params = "$argon2id$v=19$";
    for (std::size_t i = 0; params.size() < kSize; ++i) params += "a" + std::to_string(i) + "=1,";
    write(dir, "phc", "params", params + "z=1$c2FsdA$aGFzaA");
    write(dir, "phc", "output", "$argon2id$v=19$m=64,t=1,p=1$c2FsdA$" + std::string(kSize, 'A'));
    write(dir, "identity", "skipped", R"({"session_id":"004-512-078","x":[)" + zeros(kSize) + "]}");
    write(dir, "websocket_url", "userinfo", "ws://" + std::string(kSize, 'u') + "@host/ws?k");
    std::string path = "wss://host:8443";
    while (path.size() < kSize) path += "/a?b=c://d@e";
    write(dir, "websocket_url", "path", path);
    std::string sdp = "v=0\r\na=fingerprint:sha-256 AA\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n";
    while (sdp.size() < kSize) sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=x\r\n";
    write(dir, "sdp_check", "sections", sdp);
    write(dir, "sdp_check", "lines", "v=0" + std::string(kSize, '\n'));
    std::string servers = R"({"iceServers":[)";
    while (servers.size() < kSize) servers += R"({"urls":["stun:a:1","turn:b:2"],"username":"u"},[["stun:c"],null],)";
    write(dir, "ice_server", "entries", servers + R"({"urls":[]}]})");
    std::string urls = R"({"iceServers":[{"urls":["u")";
    while (urls.size() < kSize) urls += R"(,"stun:h")";
    write(dir, "ice_server", "urls", urls + "]}]}");
    write(dir, "bridge", "body", R"({"x":[)" + zeros(kSize) + "]}");
    std::string escaped;
    while (escaped.size() < kSize) escaped += "%41b";
    write(dir, "bridge", "name", escaped);
    std::string members = "{";
    for (std::size_t i = 0; members.size() < kSize; ++i) members += "\"k" + std::to_string(i) + "\":1,\n";
    write(dir, "arguments", "members", members + "\"peerId\":\"1\"}");
    write(dir, "arguments", "event", R"({"event":{"MouseMove":{"x":1,"y":2,"z":[)" + zeros(kSize) + "]}}}");
    // The relay's records: two connections register, the first sends the other one large message.
    // (0x10 picks the first connection: a zero byte ends a record.)
    const std::string relay_start =
        std::string("\x10") + R"({"type":"register","from":"111-111-111","to":null,"payload":null})" + '\0' +
        "\x01" + R"({"type":"register","from":"222-222-222","to":null,"payload":null})" + '\0' + "\x10" +
        R"({"type":"offer","from":null,"to":"222-222-222","payload":)";
    std::string relay_members = "{";
    for (std::size_t i = 0; i < 70000; ++i) relay_members += "\"m" + std::to_string(i) + "\":0,";
    write(dir, "relay", "members", relay_start + relay_members + "\"z\":0}}");
    write(dir, "relay", "deep", relay_start + std::string(200000, '[') + std::string(200000, ']') + "}");
    return 0;
}
