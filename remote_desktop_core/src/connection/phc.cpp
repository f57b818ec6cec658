/*
 * Reads and writes password-hash strings of the form "$name[$v=N][$k=v,...][$salt[$output]]", and
 * converts the output bytes to and from unpadded base64. parse_phc splits on '$' and takes fields
 * strictly in that order, so a field may be skipped but never reordered. Each check fails with a
 * short English description instead of throwing. format_phc writes the fields back in the same
 * order without checking them, and b64_encode and b64_decode are its byte codec for the output
 * field.
 */
#include "connection/phc.hpp"

#include <algorithm>
#include <charconv>

namespace remote_desktop_core::connection::auth {

namespace {

// Standard base64 alphabet: b64_encode writes no '=' padding and b64_decode rejects '=' as an
// unknown character.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kMaxNameLength = 32;
constexpr std::size_t kMaxValueLength = 64;
// Argon2 names three; a damaged file must not make the duplicate check quadratic.
constexpr std::size_t kMaxParams = 16;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alnum(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

// [a-z0-9-]{1,32}
bool valid_name(std::string_view s) {
    return !s.empty() && s.size() <= kMaxNameLength &&
           std::ranges::all_of(s, [](char c) { return is_lower_or_digit(c) || c == '-'; });
}

// [a-zA-Z0-9/+.-]+
bool valid_value_chars(std::string_view s) {
    return !s.empty() &&
           std::ranges::all_of(s, [](char c) { return is_alnum(c) || c == '/' || c == '+' || c == '.' || c == '-'; });
}

// Always returns at least one part: "" gives {""} and "a$$b" gives {"a", "", "b"}, so empty fields
// reach the caller's emptiness check.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// The digit check rejects signs and spaces first; from_chars then rejects overflow, so
// "4294967296" fails.
std::optional<std::uint32_t> decimal_u32(std::string_view s) {
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<PhcString, std::string> parse_phc(std::string_view text) {
    using std::unexpected;
    if (text.empty()) return unexpected("empty string");
    if (text.front() != '$') return unexpected("missing leading `$`");
    // At most five fields remain: algorithm, version, parameters, salt and output;
    // "$a$v=1$k=2$s$AA" uses all five.
    const auto fields = split(text.substr(1), '$');
    if (fields.size() > 5) return unexpected("too many fields");
    if (std::ranges::any_of(fields, [](std::string_view f) { return f.empty(); })) return unexpected("empty field");

    PhcString phc;
    std::size_t i = 0;
    if (!valid_name(fields[i])) return unexpected("invalid algorithm identifier");
    phc.algorithm = fields[i++];

    // A version is recognised only by its "v=" prefix and only right after the algorithm.
    if (i < fields.size() && fields[i].starts_with("v=")) {
        phc.version = decimal_u32(fields[i].substr(2));
        if (!phc.version) return unexpected("invalid version");
        ++i;
    }
    // A salt can never contain '=', since valid_value_chars excludes it, so an '=' marks this
    // field as the parameter list.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        const auto pairs = split(fields[i], ',');
        if (pairs.size() > kMaxParams) return unexpected("too many parameters");
        for (const auto pair : pairs) {
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos) return unexpected("invalid parameter");
            const auto name = pair.substr(0, eq);
            const auto value = pair.substr(eq + 1);
            if (!valid_name(name) || value.size() > kMaxValueLength || !valid_value_chars(value)) {
                return unexpected("invalid parameter");
            }
            // A linear scan per pair; with at most 16 pairs that is at most 120 comparisons.
            if (std::ranges::any_of(phc.params, [&](const auto& p) { return p.first == name; })) {
                return unexpected("duplicate parameter");
            }
            phc.params.emplace_back(name, value);
        }
        ++i;
    }
    if (i < fields.size()) {
        // The salt is kept as its text, not decoded.
        if (fields[i].size() > kMaxValueLength || !valid_value_chars(fields[i])) return unexpected("invalid salt");
        phc.salt = std::string(fields[i++]);
    }
    if (i < fields.size()) {
        // Unlike the salt, the output field is base64 and must decode.
        phc.output = b64_decode(fields[i++]);
        if (!phc.output) return unexpected("invalid hash output");
    }
    if (i < fields.size()) return unexpected("unexpected field after the hash output");
    return phc;
}

// Writes the fields without validating them; for a string parse_phc accepted, the result is the
// same text.
std::string format_phc(const PhcString& phc) {
    std::string text = "$" + phc.algorithm;
    if (phc.version) text += "$v=" + std::to_string(*phc.version);
    for (std::size_t i = 0; i < phc.params.size(); ++i) {
        text += (i == 0 ? "$" : ",") + phc.params[i].first + "=" + phc.params[i].second;
    }
    if (phc.salt) text += "$" + *phc.salt;
    if (phc.output) text += "$" + b64_encode(*phc.output);
    return text;
}

std::string b64_encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Four characters per three bytes, rounded up: 16 bytes reserve (64 + 2) / 3 = 22.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) text += kAlphabet[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives 12 bits and so two characters; two leftover bytes give three.
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        for (int shift : {18, 12}) text += kAlphabet[(v >> shift) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        for (int shift : {18, 12, 6}) text += kAlphabet[(v >> shift) & 63];
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
    // A remainder of one character leaves 6 bits, too few for a byte: five characters hold three
    // bytes plus 6 stray bits.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(at);
        bits += 6;
        // Each full 8 bits become a byte; the mask keeps only the leftover bits, so acc stays
        // below 2^14.
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits must be zero, so each byte string has one spelling.
    if (acc != 0) return std::nullopt;
    return bytes;
}

}  // namespace remote_desktop_core::connection::auth
