/*
 * Loads the user's identity file, or creates it, and keeps later changes to it on disk. read_file
 * limits the size, refuses anything that is not a regular file, and checks that the text is valid
 * UTF-8. from_json accepts the object form and also a two-element array of number and hash. Every
 * save goes through write_atomically: a private temporary file, fsync, rename, then an fsync of
 * the directory. The SaveFailure `replaced` flag lets set_password and ensure_signaling_secret
 * update memory exactly when the file already holds the new text. registration_proof derives a
 * SHA-256 hex proof from the number and the secret.
 */
#include "connection/identity.hpp"

#include "text/utf8.hpp"
#include "text/wipe.hpp"

#include "connection/auth.hpp"
#include "json/strict_reader.hpp"
#include "log/log.hpp"
#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

namespace remote_desktop_core::connection::identity {

namespace {

constexpr log::Module kLog{"remote_desktop_core::connection::identity"};

using platform::UniqueFd;

// `missing` tells an absent file apart from one that exists but is empty.
struct ReadOutcome {
    bool missing = false;
    std::string text;
};

// Two lowercase digits per byte: {0x0a, 0xff} gives "0aff", and 32 bytes give 64 characters.
std::string hex(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

AppError io_error(std::errc code) { return AppError::Io(std::make_error_code(code)); }

Result<ReadOutcome> read_file(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO in the file's place cannot hold the open; it is
    // refused below like anything else that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file makes a new identity; anything else must not
        // silently replace an existing one.
        if (errno == ENOENT) return ReadOutcome{.missing = true, .text = {}};
        return error::fail(AppError::from_errno());
    }
    UniqueFd file(fd);
    // Checked on the open descriptor, so the checks describe the same file that is read
    // afterwards.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return error::fail(AppError::from_errno());
    if (S_ISDIR(st.st_mode)) return error::fail(io_error(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return error::fail(io_error(std::errc::invalid_argument));
    if (st.st_size > static_cast<off_t>(kMaxFileSize)) return error::fail(io_error(std::errc::file_too_large));

    // The file may grow after the check: read one byte past the limit at most.
    ReadOutcome out;
    std::array<char, 4096> buffer{};
    for (;;) {
        // Once the text reaches kMaxFileSize, room is 1, so a single extra byte makes the size
        // exceed the limit and fails the read.
        const std::size_t room = kMaxFileSize + 1 - out.text.size();
        const ssize_t n = ::read(file.get(), buffer.data(), std::min(buffer.size(), room));
        if (n < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR) continue;
            return error::fail(AppError::from_errno());
        }
        if (n == 0) break;
        out.text.append(buffer.data(), static_cast<std::size_t>(n));
        if (out.text.size() > kMaxFileSize) return error::fail(io_error(std::errc::file_too_large));
    }
    if (!remote_desktop_core::text::is_valid_utf8(out.text)) return error::fail(io_error(std::errc::illegal_byte_sequence));
    return out;
}

// `replaced` is true only for failures after the rename, that is, while syncing the directory.
struct SaveFailure {
    AppError error;
    bool replaced;  // the file under the identity name already holds the new text
};

// Takes errno at the time of the call, so it has to be evaluated before anything else can change
// errno.
std::unexpected<SaveFailure> failed(bool replaced = false) {
    return std::unexpected(SaveFailure{AppError::from_errno(), replaced});
}

// Removes the temporary file unless it was renamed; errno is kept.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Restoring errno keeps unlink's own error from replacing the one being reported.
    ~TempFile() {
        if (path_.empty()) return;
        const int saved = errno;
        ::unlink(path_.c_str());
        errno = saved;
    }
    const char* c_str() const { return path_.c_str(); }
    // After a successful rename the temporary name no longer exists, and clearing the path stops
    // the destructor from unlinking it.
    void renamed() { path_.clear(); }

private:
    std::string path_;
};

// A complete file under the final name at every moment, never readable by
// others: a fresh 0600 temporary file, flushed, renamed, directory synced.
// Each save has a temporary name of its own (created exclusively), so two
// programs saving at once never write, rename or remove each other's.
std::expected<void, SaveFailure> write_atomically(const std::filesystem::path& path, std::string_view text) {
    static constexpr std::string_view kSuffix = ".json.tmp";
    // For "/c/identity.json" the name is "/c/identity.XXXXXX.json.tmp". mkostemps fills in the six
    // Xs and leaves the 9-character suffix alone.
    std::string name = (path.parent_path() / path.stem()).string() + ".XXXXXX" + std::string(kSuffix);
    const int fd = ::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
    if (fd < 0) return failed();
    TempFile temp(name);
    {
        UniqueFd file(fd);
        // The creation mask may have taken owner bits away.
        if (::fchmod(file.get(), 0600) != 0) return failed();
        std::size_t done = 0;
        // Writes can be partial, so the loop continues from `done` until every byte is written.
        while (done < text.size()) {
            const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return failed();
            }
            done += static_cast<std::size_t>(n);
        }
        // The data reaches the disk before the rename, so the final name never points at a file
        // with unwritten content.
        if (::fsync(file.get()) != 0) return failed();
        // Closed here, so a failure to close is reported.
        if (::close(file.release()) != 0) return failed();
    }
    // Rename replaces any old file in one step, and from then on the destructor leaves the file
    // alone.
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed();
    temp.renamed();

    const auto parent = path.parent_path();
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already happened, so the new text is in place even though its directory entry
    // may not be durable yet.
    if (dir < 0) return failed(true);
    UniqueFd directory(dir);
    if (::fsync(directory.get()) != 0) return failed(true);
    return {};
}

std::expected<void, SaveFailure> save_identity(const Identity& identity) {
    const auto parent = identity.path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        // Missing parent directories are created first. A failure here happens before the rename,
        // so `replaced` stays false.
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(SaveFailure{AppError::Io(ec), false});
    }
    const StoredIdentity stored{identity.id.to_string(), identity.password_hash, identity.signaling_secret};
    auto text = stored.to_json();
    if (!text) return std::unexpected(SaveFailure{std::move(text.error()), false});
    return write_atomically(identity.path, *text);
}

// The reader quotes what it read (a hash, a plain password): the text names
// only the file and the place of the fault.
AppError damaged(const std::filesystem::path& path, std::string_view fault) {
    const auto at = fault.rfind(" at line ");
    const std::string_view place = at == std::string_view::npos ? std::string_view{} : fault.substr(at);
    return AppError::Connection(fmt::format("Конфиг повреждён: {}{}", path.string(), place));
}

std::expected<std::optional<std::string>, std::string> optional_string(const json::Node* node) {
    // An absent key and a JSON null both give no value. Any other kind that is not a string is an
    // error.
    if (node == nullptr || node->kind() == json::Node::Kind::Null) return std::nullopt;
    auto text = json::as_string(*node);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::move(*text);
}

}  // namespace

Result<std::string> StoredIdentity::to_json() const {
    nlohmann::ordered_json object;
    object["session_id"] = session_id;
    // "password_hash" is always written, as null when unset. "signaling_secret" is written only
    // when present.
    object["password_hash"] = password_hash ? nlohmann::ordered_json(*password_hash) : nlohmann::ordered_json(nullptr);
    if (signaling_secret) object["signaling_secret"] = *signaling_secret;
    try {
        // dump throws on strings that are not valid UTF-8, and that exception is turned into an
        // error here.
        return object.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return error::fail(AppError::Connection(fmt::format("Не удалось сериализовать конфиг: {}", e.what())));
    }
}

std::expected<StoredIdentity, std::string> StoredIdentity::from_json(std::string_view text) {
    static constexpr std::string_view kExpected = "struct StoredIdentity";
    static constexpr std::array<std::string_view, 3> kKnown = {"session_id", "password_hash", "signaling_secret"};
    // Unknown keys at the top level are skipped during parsing, so files with extra fields still
    // load.
    const auto skip_unknown = [](std::size_t depth, std::string_view key) {
        return depth == 1 && std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end();
    };
    auto root = json::parse(text, skip_unknown);
    if (!root) return std::unexpected(std::move(root.error()));

    StoredIdentity stored;
    // The array form holds only a number and a hash, so an identity loaded from it has no secret.
    if (root->kind() == json::Node::Kind::Array) {
        const auto& items = root->items();
        // For example, a 3-element array fails with "invalid length 3, expected struct
        // StoredIdentity with 2 elements".
        if (items.size() != 2) {
            return std::unexpected(json::error_at(
                fmt::format("invalid length {}, expected {} with 2 elements", items.size(), kExpected), root->end()));
        }
        auto id = json::as_string(items[0]);
        if (!id) return std::unexpected(std::move(id.error()));
        auto hash = optional_string(&items[1]);
        if (!hash) return std::unexpected(std::move(hash.error()));
        return StoredIdentity{std::move(*id), std::move(*hash)};
    }
    if (root->kind() != json::Node::Kind::Object) return std::unexpected(json::invalid_type(*root, kExpected));

    auto fields = json::ObjectFields::read(*root, kKnown, kExpected);
    if (!fields) return std::unexpected(std::move(fields.error()));
    // "session_id" is required. The other two known keys may be missing or null.
    auto id_node = fields->require("session_id");
    if (!id_node) return std::unexpected(std::move(id_node.error()));
    auto id = json::as_string(**id_node);
    if (!id) return std::unexpected(std::move(id.error()));
    auto hash = optional_string(fields->get("password_hash"));
    if (!hash) return std::unexpected(std::move(hash.error()));
    auto secret = optional_string(fields->get("signaling_secret"));
    if (!secret) return std::unexpected(std::move(secret.error()));
    return StoredIdentity{std::move(*id), std::move(*hash), std::move(*secret)};
}

Result<Identity> Identity::load_or_create() {
    std::filesystem::path base;
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    // A non-empty XDG_CONFIG_HOME takes precedence. An empty HOME gives the relative path
    // ".config/morvik/identity.json".
    if (config_home != nullptr && *config_home != '\0') {
        base = config_home;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return error::fail(AppError::Connection("Не найден домашний каталог пользователя"));
    }
    return load_or_create_at(base / "morvik" / "identity.json");
}

Result<Identity> Identity::load_or_create_at(std::filesystem::path path) {
    // Every read failure other than a missing file stops loading, so an existing identity is never
    // replaced by a new one.
    auto read = read_file(path);
    if (!read) return error::fail(std::move(read.error()));

    if (read->missing) {
        // A new identity has a random number and no password, and it is written to disk before it
        // is returned.
        Identity created{SessionId::random(), std::nullopt, std::move(path)};
        if (auto saved = created.save(); !saved) return error::fail(std::move(saved.error()));
        kLog.info("Создана новая личность: {}", created.id.to_string());
        return created;
    }

    auto stored = StoredIdentity::from_json(read->text);
    // A file that cannot be parsed is reported without its content, and it is left as it is.
    if (!stored) return error::fail(damaged(path, stored.error()));

    // An empty secret proves nothing: it is made anew when needed.
    if (stored->signaling_secret && stored->signaling_secret->empty()) stored->signaling_secret.reset();
    // A valid number is used as stored, with its hash and any non-empty secret.
    if (const auto id = SessionId::parse(stored->session_id)) {
        kLog.info("Личность загружена из {}", path.string());
        return Identity{*id, std::move(stored->password_hash), std::move(path), std::move(stored->signaling_secret)};
    }

    kLog.warn("ID в конфиге нечитаемый, выдаём новый");
    // A new number needs a new proof anyway: the old secret is kept.
    Identity repaired{SessionId::random(), std::move(stored->password_hash), std::move(path),
                      std::move(stored->signaling_secret)};
    // The repaired identity is saved before it is returned, so the next load reads the new number.
    if (auto saved = repaired.save(); !saved) return error::fail(std::move(saved.error()));
    return repaired;
}

Result<> Identity::save() const {
    auto saved = save_identity(*this);
    // Callers of save see only the error, not the `replaced` flag.
    if (!saved) return error::fail(std::move(saved.error().error));
    return {};
}

Result<> Identity::set_password(std::string_view password) {
    auto hash = auth::hash_password(password);
    if (!hash) return error::fail(std::move(hash.error()));

    // Save a copy first, so memory only changes once the file holds the new hash.
    Identity updated{id, std::move(*hash), path, signaling_secret};
    auto saved = save_identity(updated);
    // Memory takes the new hash whenever the file already holds it, even if syncing the directory
    // failed afterwards, so the two agree. The error is still returned.
    if (saved || saved.error().replaced) password_hash = std::move(updated.password_hash);
    if (!saved) return error::fail(std::move(saved.error().error));
    return {};
}

Result<std::string> Identity::ensure_signaling_secret() {
    // An existing secret is returned as it is, and nothing is written.
    if (signaling_secret) return *signaling_secret;
    std::array<unsigned char, 32> bytes{};
    // 32 random bytes, stored as 64 hex characters.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return error::fail(AppError::Connection("Нет надёжных случайных чисел для секрета сигналинга"));
    }
    Identity updated{id, password_hash, path, hex(bytes)};
    auto saved = save_identity(updated);
    // A failure before the rename leaves the file and memory both unchanged.
    if (!saved && !saved.error().replaced) return error::fail(std::move(saved.error().error));
    // From here on the file holds the new secret, so memory follows it, even when the error below
    // is returned.
    signaling_secret = std::move(updated.signaling_secret);
    if (!saved) return error::fail(std::move(saved.error().error));
    return *signaling_secret;
}

std::string registration_proof(std::string_view number, std::string_view secret) {
    // The hashed input is "morvik register\n", then the number, a newline and the secret. Its
    // SHA-256 digest comes back as 64 hex characters.
    std::string input = "morvik register\n";
    input.append(number);
    input += '\n';
    input.append(secret);
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
    // The buffer holds the secret, so it is wiped before it is freed.
    text::wipe(input);
    return hex(digest);
}

}  // namespace remote_desktop_core::connection::identity
