#pragma once

#include "connection/session_id.hpp"
#include "error/app_error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace remote_desktop_core::connection::identity {

// The largest identity file read: the real one is some 150 bytes.
inline constexpr std::size_t kMaxFileSize = 64u << 10;

// The identity file's content.
struct StoredIdentity {
    std::string session_id;
    std::optional<std::string> password_hash;
    // Proves to the signaling relay that the number is ours; absent in files
    // of older versions, and then written only once it is first needed.
    std::optional<std::string> signaling_secret = std::nullopt;

    // Four lines (five with the secret), two-blank indentation, no final line feed.
    Result<std::string> to_json() const;
    // An object (any key order, unknown keys skipped) or a two-element array;
    // the error is the JSON reader's description of the fault.
    static std::expected<StoredIdentity, std::string> from_json(std::string_view text);
};

// The installation's identity and where its file lives. Every call blocks on
// the file system (and set_password on hashing).
struct Identity {
    SessionId id;
    std::optional<std::string> password_hash;
    std::filesystem::path path;
    std::optional<std::string> signaling_secret = std::nullopt;

    // $XDG_CONFIG_HOME/morvik/identity.json, else $HOME/.config/morvik/identity.json.
    static Result<Identity> load_or_create();
    // Creates the file only when none exists; repairs an unreadable number.
    // Reads only a regular file of at most kMaxFileSize bytes.
    static Result<Identity> load_or_create_at(std::filesystem::path path);

    Result<> save() const;
    // On any failure the hash in force stays the one the file holds.
    Result<> set_password(std::string_view password);
    // The secret kept in the file, made and saved first when there is none.
    // On a failed save there is still none: a secret the file does not hold
    // would lock the number away from the next start.
    Result<std::string> ensure_signaling_secret();
};

// What "register" carries to prove the number: a hash of the number and the
// secret, so the relay never sees the secret itself and a proof is worth
// nothing for another number.
std::string registration_proof(std::string_view number, std::string_view secret);

}  // namespace remote_desktop_core::connection::identity

namespace remote_desktop_core::connection {
using identity::Identity;
}  // namespace remote_desktop_core::connection
