/*
 * Checks and repairs UTF-8 against the Unicode table of well-formed byte sequences. sequence_at
 * reads one sequence, narrowing the range of the second byte for lead bytes that would allow
 * overlong forms, surrogates or values past U+10FFFF. is_valid_utf8 walks the input with it and
 * fails on the first bad sequence. utf8_lossy copies valid sequences and replaces each maximal
 * invalid prefix with one U+FFFD. code_point decodes a sequence that has already been checked.
 */
#include "text/utf8.hpp"

namespace remote_desktop_core::text {
namespace {

// The replacement character's bytes, appended once for each invalid subsequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// The index must be within the span, since b[i] is read unchecked.
std::size_t sequence_at(std::span<const std::uint8_t> b, std::size_t i, std::size_t& consumed) {
    const std::uint8_t c = b[i];
    consumed = 1;
    if (c < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong two-byte forms; they fall to
    // the final branch.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC) {
        need = 2;
    } else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF) {
        need = 2;
    } else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        // A second byte of at most 8F keeps the value at or below U+10FFFF.
        need = 3;
        hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end is invalid, but `consumed` covers its valid bytes.
        // Example: E2 82 at the end gives 0 with consumed 2.
        if (i + k >= b.size()) return 0;
        const std::uint8_t t = b[i + k];
        const std::uint8_t l = k == 1 ? lo : 0x80;
        const std::uint8_t h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        // Grows only after a byte passes, so it ends at the maximal valid prefix.
        consumed = k + 1;
    }
    return need + 1;
}

char32_t code_point(std::string_view sequence) {
    const auto b0 = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return b0;
    // The mask keeps the lead byte's payload bits. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b0 & (0x7F >> sequence.size());
    for (std::size_t k = 1; k < sequence.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
    }
    return cp;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t n = sequence_at(bytes, i, consumed);
        // Empty input passes the loop and counts as valid.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Each output byte comes from at most one input byte, except for replacements, so the
    // reservation covers the usual case.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t n = sequence_at(bytes, i, consumed);
        if (n == 0) {
            out.append(kReplacement);
            // Skips the whole maximal prefix, so E2 82 41 gives one replacement followed by A.
            i += consumed;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

}  // namespace remote_desktop_core::text
