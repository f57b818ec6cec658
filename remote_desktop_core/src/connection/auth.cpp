/*
 * Turns passwords into Argon2id PHC strings and checks a password against such a stored string.
 * hash_password() enforces a minimum length in characters, takes a fresh salt from the operating
 * system, hashes with the fixed costs and formats the result. verify_password() parses the stored
 * text and accepts it only if its variant, version and m/t/p parameters are well formed and within
 * the configured limits. Only then does it recompute the hash with the stored parameters and
 * compare it in constant time. Any malformed input makes verification return false rather than
 * fail.
 */
#include "connection/auth.hpp"

#include "connection/phc.hpp"
#include "log/log.hpp"

#include <argon2.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace remote_desktop_core::connection::auth {

namespace {

constexpr log::Module kLog{"remote_desktop_core::connection::auth"};

// Counts every byte that is not a 10xxxxxx continuation byte, so "é" (0xC3 0xA9) counts as one
// character.
std::size_t code_points(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Straight from the operating system's source; 0 or an errno value.
int os_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Flags 0 read the urandom pool and block only until it is initialised; short reads are
        // possible, hence the loop.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // An interrupted call is retried without losing the bytes already read.
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    // Every byte is visited whatever the differences, so the time depends only on the length,
    // never on where a mismatch sits.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<argon2_type> variant_of(std::string_view algorithm) {
    if (algorithm == "argon2d") return Argon2_d;
    if (algorithm == "argon2i") return Argon2_i;
    if (algorithm == "argon2id") return Argon2_id;
    return std::nullopt;
}

struct Costs {
    std::uint32_t m = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
};

// m, t and p, each exactly once, and nothing else (no key id, no data).
std::optional<Costs> costs_of(const PhcString& phc) {
    Costs costs;
    bool seen_m = false, seen_t = false, seen_p = false;
    for (const auto& [name, value] : phc.params) {
        std::uint32_t number = 0;
        // At most ten digits keeps the 64-bit accumulator exact: 9999999999 fits, and the bound
        // below then rejects, for example, "4294967296".
        if (value.empty() || value.size() > 10) return std::nullopt;
        std::uint64_t wide = 0;
        for (const char c : value) {
            if (c < '0' || c > '9') return std::nullopt;
            wide = wide * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (wide > UINT32_MAX) return std::nullopt;
        number = static_cast<std::uint32_t>(wide);
        if (name == "m") {
            costs.m = number;
            seen_m = true;
        } else if (name == "t") {
            costs.t = number;
            seen_t = true;
        } else if (name == "p") {
            costs.p = number;
            seen_p = true;
        } else {
            return std::nullopt;
        }
    }
    if (!seen_m || !seen_t || !seen_p) return std::nullopt;
    return costs;
}

// Why the costs are beyond what one try may take, if they are.
std::optional<std::string> excessive(const Costs& costs, std::size_t output_length) {
    // Checked before any hashing, so a stored string cannot demand more memory or time than one
    // try is allowed.
    if (costs.m > kMaxMemoryCostKib) return fmt::format("memory cost above {} KiB", kMaxMemoryCostKib);
    if (costs.t > kMaxTimeCost) return fmt::format("time cost above {}", kMaxTimeCost);
    if (costs.p > kMaxParallelism) return fmt::format("parallelism above {}", kMaxParallelism);
    if (output_length > kMaxOutputLength) return fmt::format("hash output longer than {} bytes", kMaxOutputLength);
    return std::nullopt;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
    // Counted in code points so that multibyte characters count once toward the minimum.
    if (code_points(password) < kMinPasswordLength) {
        return error::fail(AppError::Connection(fmt::format("Пароль короче {} символов", kMinPasswordLength)));
    }
    std::array<std::uint8_t, kSaltLength> salt{};
    if (const int err = os_random(salt); err != 0) {
        return error::fail(AppError::Connection(fmt::format("Не удалось посчитать хэш пароля: {}", std::strerror(err))));
    }
    std::array<std::uint8_t, kOutputLength> output{};
    const int rc = argon2_hash(kTimeCost, kMemoryCostKib, kParallelism, password.data(), password.size(), salt.data(),
                               salt.size(), output.data(), output.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) {
        return error::fail(
            AppError::Connection(fmt::format("Не удалось посчитать хэш пароля: {}", argon2_error_message(rc))));
    }
    PhcString phc;
    phc.algorithm = "argon2id";
    phc.version = ARGON2_VERSION_13;
    phc.params = {{"m", std::to_string(kMemoryCostKib)}, {"t", std::to_string(kTimeCost)},
                  {"p", std::to_string(kParallelism)}};
    phc.salt = b64_encode(salt);
    phc.output = std::vector<std::uint8_t>(output.begin(), output.end());
    return format_phc(phc);
}

bool verify_password(std::string_view password, std::string_view stored) {
    auto parsed = parse_phc(stored);
    if (!parsed) {
        // The stored text itself stays out of the log: it may be a plain password.
        kLog.error("Хэш пароля в конфиге повреждён: {}", parsed.error());
        return false;
    }
    const PhcString& phc = *parsed;
    const auto variant = variant_of(phc.algorithm);
    if (!variant) return false;
    // A string without a version field is Argon2 version 1.0.
    const std::uint32_t version = phc.version.value_or(ARGON2_VERSION_10);
    if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return false;
    const auto costs = costs_of(phc);
    if (!costs) return false;
    // An absent output is passed as length 0 here and rejected just below.
    if (const auto why = excessive(*costs, phc.output ? phc.output->size() : 0)) {
        kLog.error("Хэш пароля в конфиге повреждён: {}", *why);
        return false;
    }
    if (!phc.salt || !phc.output) return false;
    const auto salt = b64_decode(*phc.salt);
    if (!salt) return false;

    // Sized from the stored output so both buffers have the same length for the comparison.
    std::vector<std::uint8_t> computed(phc.output->size());
    const int rc =
        argon2_hash(costs->t, costs->m, costs->p, password.data(), password.size(), salt->data(), salt->size(),
                    computed.data(), computed.size(), nullptr, 0, *variant, static_cast<argon2_version>(version));
    if (rc != ARGON2_OK) return false;
    return equal_constant_time(computed, *phc.output);
}

}  // namespace remote_desktop_core::connection::auth
