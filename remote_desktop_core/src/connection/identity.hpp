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

    // Four lines, two-blank indentation, no final line feed.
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

    // $XDG_CONFIG_HOME/morvik/identity.json, else $HOME/.config/morvik/identity.json.
    static Result<Identity> load_or_create();
    // Creates the file only when none exists; repairs an unreadable number.
    // Reads only a regular file of at most kMaxFileSize bytes.
    static Result<Identity> load_or_create_at(std::filesystem::path path);

    Result<> save() const;
    // On any failure the hash in force stays the one the file holds.
    Result<> set_password(std::string_view password);
};

}  // namespace remote_desktop_core::connection::identity

namespace remote_desktop_core::connection {
using identity::Identity;
}  // namespace remote_desktop_core::connection
