/*
 * Tests the on-disk identity: where load_or_create puts its file based on XDG_CONFIG_HOME and
 * HOME, the exact JSON text StoredIdentity writes, which file forms are read or refused, and how
 * save, set_password and ensure_signaling_secret rewrite the file. Each test works in its own
 * TempDir and checks the file's bytes, its permission bits, the directory's entries and the log
 * records caught by a TestSink. Together these show both what changed and that nothing else did.
 */
#include "connection/identity.hpp"

#include "connection/auth.hpp"
#include "log/test_sink.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using remote_desktop_core::AppError;
using remote_desktop_core::connection::Identity;
using remote_desktop_core::connection::SessionId;
using remote_desktop_core::connection::auth::verify_password;
using remote_desktop_core::connection::identity::StoredIdentity;
using remote_desktop_core::log::Level;
using remote_desktop_core::log::TestSink;
using remote_desktop_core::test::EnvGuard;
using remote_desktop_core::test::TempDir;

// The module name every expected log record must carry.
constexpr const char* kModule = "remote_desktop_core::connection::identity";
// A fixed stored hash string. Tests only compare it byte for byte as the password_hash field and
// never check a password against it.
constexpr const char* kHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Binary read of the whole file, so byte-identical checks also see line feeds, carriage returns
// and trailing spaces.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates missing parent directories first, so a case can place its file under a fresh nested
// folder.
void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Keeps only the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
// regular file with rw for the owner only compares equal to 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The exact expected file text: two-space indent, the hash quoted or the word null, and no final
// line feed. For example, id "004-512-078" with no hash gives four lines ending in a closing
// brace.
std::string file_text(const std::string& id, const std::optional<std::string>& hash) {
    return "{\n  \"session_id\": \"" + id + "\",\n  \"password_hash\": " + (hash ? "\"" + *hash + "\"" : "null") +
           "\n}";
}

// Every entry of the directory, so a test can see that nothing else appeared.
std::vector<std::string> entries(const fs::path& dir) {
    // Sorted, so the comparison does not depend on directory order. A leftover temporary file
    // would appear here.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Pins the serialized form that every file_text comparison below relies on.
TEST(StoredIdentityFormat, FourLinesTwoBlankIndentNoFinalLineFeed) {
    EXPECT_EQ((StoredIdentity{"004-512-078", std::nullopt}.to_json().value()),
              "{\n  \"session_id\": \"004-512-078\",\n  \"password_hash\": null\n}");
    EXPECT_EQ((StoredIdentity{"004-512-078", kHash}.to_json().value()), file_text("004-512-078", kHash));
}

// An empty XDG_CONFIG_HOME counts as unset and falls back to HOME/.config. With no usable HOME the
// load fails, and the XDG tree must not have been created.
TEST(IdentityLocation, ConfigHomeElseHomeDotConfig) {
    TempDir tmp;
    const auto xdg = tmp.path() / "xdg";
    const auto home = tmp.path() / "home";
    const struct {
        std::optional<std::string> config_home, home;
        std::optional<fs::path> file;
    } cases[] = {
        {xdg.string(), home.string(), xdg / "morvik/identity.json"},
        {"", home.string(), home / ".config/morvik/identity.json"},
        {std::nullopt, home.string(), home / ".config/morvik/identity.json"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        c.config_home ? env.set("XDG_CONFIG_HOME", *c.config_home) : env.unset("XDG_CONFIG_HOME");
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        // Both trees are removed so that each case starts with no file, and load_or_create must
        // create it.
        fs::remove_all(xdg);
        fs::remove_all(home);
        const auto identity = Identity::load_or_create();
        if (c.file) {
            ASSERT_TRUE(identity.has_value()) << identity.error().to_string();
            EXPECT_EQ(identity->path, *c.file);
            EXPECT_TRUE(fs::is_regular_file(*c.file));
        } else {
            ASSERT_FALSE(identity.has_value());
            EXPECT_EQ(identity.error().kind(), AppError::Kind::Connection);
            EXPECT_EQ(identity.error().detail(), "Не найден домашний каталог пользователя");
            EXPECT_FALSE(fs::exists(xdg));
        }
    }
}

// The file sits three directories deep under folders that do not exist yet, so loading also has to
// create them.
TEST(IdentityFile, MissingFileIsCreatedPrivateAndLoadedAgain) {
    TempDir tmp;
    const auto dir = tmp.path() / "a/b/morvik";
    const auto path = dir / "identity.json";
    TestSink sink;
    const auto created = Identity::load_or_create_at(path);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    EXPECT_EQ(created->path, path);
    EXPECT_FALSE(created->password_hash.has_value());
    EXPECT_EQ(read_bytes(path), file_text(created->id.to_string(), std::nullopt));
    EXPECT_EQ(mode_of(path), 0600u);
    // umask cannot be read without being set, so it is set to 0 and restored at once. With a mask
    // of 022 the folder is expected to have mode 0755, while the file stays 0600 regardless of the
    // mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(dir), 0777u & ~mask);
    // No temporary file is left beside the saved one.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"identity.json"});
    EXPECT_EQ(sink.records(), (std::vector<remote_desktop_core::log::Record>{
                                  {Level::Info, kModule, "Создана новая личность: " + created->id.to_string()}}));

    // The sink is cleared so that the second load is checked on its own: it must find the file,
    // log one load message and keep the same id.
    sink.clear();
    const auto loaded = Identity::load_or_create_at(path);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->id, created->id);
    EXPECT_EQ(sink.messages(), std::vector<std::string>{"Личность загружена из " + path.string()});
}

// Every case names the number 4512078. It may be written with dashes, as plain digits, with
// spaces, with an "ID " prefix, or as a two-element array of id and hash or null. Unknown keys,
// duplicate unknown keys and deeply nested unknown values are all skipped.
TEST(IdentityFile, ReadsEveryAcceptedForm) {
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> hash;
    } cases[] = {
        {"text form", file_text("004-512-078", kHash), kHash},
        {"digits only", R"({"session_id": "004512078", "password_hash": null})", std::nullopt},
        {"no hash key", R"({"session_id":"004 512 078"})", std::nullopt},
        {"keys reversed", "{\"password_hash\": \"" + std::string(kHash) + "\", \"session_id\": \"004-512-078\"}", kHash},
        {"extra object and array",
         R"({"x": {"a": [1, {"b": null}]}, "session_id": "004-512-078", "y": [[]], "x": 1})", std::nullopt},
        {"deep extra value", "{\"deep\": " + std::string(300, '[') + std::string(300, ']') +
                                 ", \"session_id\": \"004-512-078\"}",
         std::nullopt},
        {"whitespace around", " \t\r\n" + file_text("004-512-078", std::nullopt) + "\r\n\t ", std::nullopt},
        {"array form", "[\"004-512-078\", \"" + std::string(kHash) + "\"]", kHash},
        {"array form, null", R"(["ID 004-512-078", null])", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto path = tmp.path() / "identity.json";
        write_bytes(path, c.text);
        TestSink sink;
        const auto identity = Identity::load_or_create_at(path);
        ASSERT_TRUE(identity.has_value()) << c.name << ": " << identity.error().to_string();
        // SessionId 4512078 prints as "004-512-078": nine digits, zero-padded and grouped by
        // three.
        EXPECT_EQ(identity->id, SessionId(4'512'078)) << c.name;
        EXPECT_EQ(identity->password_hash, c.hash) << c.name;
        // Loading never rewrites, even a number in another form.
        EXPECT_EQ(read_bytes(path), c.text) << c.name;
        EXPECT_EQ(sink.messages(), std::vector<std::string>{"Личность загружена из " + path.string()}) << c.name;
    }
}

// A digits-only file stays as it is on load, and only an explicit save writes the dashed form.
TEST(IdentityFile, NextSaveWritesTheTextForm) {
    TempDir tmp;
    const auto path = tmp.path() / "identity.json";
    write_bytes(path, R"({"session_id": "004512078"})");
    const auto identity = Identity::load_or_create_at(path);
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(identity->save().has_value());
    EXPECT_EQ(read_bytes(path), file_text("004-512-078", std::nullopt));
}

// Each case gives the detail as a prefix, the path and the line and column where reading stopped.
// The cases cover a duplicate session_id, a numeric id, an empty file, trailing text, a missing
// id, a non-string hash, bare values, arrays of the wrong length and over-deep nesting.
TEST(IdentityFile, DamagedFileIsRefusedAndLeftByteIdentical) {
    const struct {
        std::string text;
        std::string place;  // where the reader stopped
        std::string content = {};  // what the file holds that the text must not show
    } cases[] = {
        {R"({"session_id": "004-512-078", "session_id": "004-512-079"})", " at line 1 column 42", "004-512-079"},
        {R"({"session_id": 4512078})", " at line 1 column 22", "4512078"},
        {"", " at line 1 column 0"},
        {file_text("004-512-078", std::nullopt) + "x", " at line 4 column 2"},
        {file_text("004-512-078", std::nullopt) + "{}", " at line 4 column 2"},
        {R"({"password_hash": null})", " at line 1 column 23"},
        {R"({"session_id": "004-512-078", "password_hash": 5})", " at line 1 column 48"},
        {"5", " at line 1 column 1", "5"},
        {R"("004-512-078")", " at line 1 column 13", "004-512-078"},
        {R"(["004-512-078"])", " at line 1 column 15", "004-512-078"},
        {R"(["004-512-078", null, null])", " at line 1 column 27", "004-512-078"},
        {R"({"session_id": )" + std::string(200, '[') + std::string(200, ']') + "}", " at line 1 column 142"},
        // What a damaged file held in the field: a hash, or a plain password.
        {"{\"session_id\": \"004-512-078\", \"password_hash\": [\"" + std::string(kHash) + "\"]}",
         " at line 1 column 148", "$argon2id$v=19"},
        {R"({"session_id": "004-512-078", "password_hash": "secret1)", " at line 1 column 55", "secret1"},
        {R"({"session_id": "004-512-078", "password_hash": secret1})", " at line 1 column 48", "secret1"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto path = tmp.path() / "identity.json";
        write_bytes(path, c.text);
        TestSink sink;
        const auto identity = Identity::load_or_create_at(path);
        ASSERT_FALSE(identity.has_value()) << c.text;
        EXPECT_EQ(identity.error().kind(), AppError::Kind::Connection) << c.text;
        const auto& detail = identity.error().detail();
        EXPECT_EQ(detail, "Конфиг повреждён: " + path.string() + c.place);
        // Cases with no content have nothing in the file to keep out of the message.
        if (!c.content.empty()) {
            // The temporary folder's random name may hold the same characters.
            std::string without_path = detail;
            // The path is cut out before searching, so a match inside the temporary folder's name
            // is not counted.
            if (const auto at = without_path.find(path.string()); at != std::string::npos) {
                without_path.erase(at, path.string().size());
            }
            EXPECT_EQ(without_path.find(c.content), std::string::npos) << detail;
        }
        // A refused file keeps its bytes, gets no temporary file beside it and produces no log
        // record.
        EXPECT_EQ(read_bytes(path), c.text);
        EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"identity.json"});
        EXPECT_TRUE(sink.records().empty()) << c.text;
    }
}

// A well-formed file whose id cannot be parsed gets a new id but keeps its hash. The rewrite also
// tightens the mode from 0644 to 0600 and logs one warning.
TEST(IdentityFile, UnreadableNumberIsReplacedAndHashKept) {
    TempDir tmp;
    const auto path = tmp.path() / "identity.json";
    write_bytes(path, "{\"session_id\": \"abc-def-ghi\", \"password_hash\": \"" + std::string(kHash) + "\"}");
    ::chmod(path.c_str(), 0644);
    TestSink sink;
    const auto identity = Identity::load_or_create_at(path);
    ASSERT_TRUE(identity.has_value()) << identity.error().to_string();
    EXPECT_EQ(identity->password_hash, kHash);
    EXPECT_EQ(read_bytes(path), file_text(identity->id.to_string(), kHash));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(sink.records(), (std::vector<remote_desktop_core::log::Record>{
                                  {Level::Warn, kModule, "ID в конфиге нечитаемый, выдаём новый"}}));
}

// Only a missing file makes a new identity; any other failure leaves things be.
TEST(IdentityFile, UnreadableFileIsIoErrorAndNothingIsReplaced) {
    // A directory at the file's path is an I/O error, EISDIR, and the directory stays as it was.
    TempDir tmp;
    const auto dir_in_place = tmp.path() / "d/identity.json";
    fs::create_directories(dir_in_place);
    auto identity = Identity::load_or_create_at(dir_in_place);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(identity.error().io_error().value(), EISDIR);
    EXPECT_EQ(entries(tmp.path() / "d"), std::vector<std::string>{"identity.json"});

    // A parent that is a plain file: not "missing", so nothing is created.
    write_bytes(tmp.path() / "f", "x");
    // A path through a plain file fails with ENOTDIR rather than being treated as missing.
    identity = Identity::load_or_create_at(tmp.path() / "f/identity.json");
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().io_error().value(), ENOTDIR);

    // The lone 0xE9 bytes are not valid UTF-8. Even inside an ignored value they give an I/O
    // error, EILSEQ, and not the damaged-config error, and the file stays untouched.
    const auto latin1 = tmp.path() / "l/identity.json";
    const std::string bad = "{\"session_id\": \"004-512-078\", \"x\": \"\xe9t\xe9\"}";
    write_bytes(latin1, bad);
    identity = Identity::load_or_create_at(latin1);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(identity.error().io_error().value(), EILSEQ);
    EXPECT_EQ(read_bytes(latin1), bad);

    if (::geteuid() != 0) {  // root reads anything
        const auto locked = tmp.path() / "p/identity.json";
        const auto text = file_text("004-512-078", kHash);
        write_bytes(locked, text);
        ::chmod(locked.c_str(), 0);
        identity = Identity::load_or_create_at(locked);
        ASSERT_FALSE(identity.has_value());
        EXPECT_EQ(identity.error().io_error().value(), EACCES);
        ::chmod(locked.c_str(), 0600);
        // The permissions are restored before reading back, since the test itself could not read a
        // mode-0 file.
        EXPECT_EQ(read_bytes(locked), text);
    }
}

// A FIFO would block the open and feed endless text; /dev/zero never ends.
TEST(IdentityFile, OnlyARegularFileOfAtMost64KiBIsRead) {
    // The FIFO and the symlink to a device are refused with EINVAL before anything is read. A file
    // one byte over the limit is refused with EFBIG.
    TempDir tmp;
    const auto fifo = tmp.path() / "fifo/identity.json";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto device = tmp.path() / "device/identity.json";
    fs::create_directories(device.parent_path());
    fs::create_symlink("/dev/zero", device);
    // Pads the file with trailing spaces to exactly size bytes. size must be at least the text's
    // length, and the trailing whitespace is accepted as shown above.
    const auto padded = [](std::size_t size) {
        auto text = file_text("004-512-078", kHash);
        return text + std::string(size - text.size(), ' ');
    };
    const auto big = tmp.path() / "big/identity.json";
    // That is 65537 bytes, one byte past the limit.
    write_bytes(big, padded(64 * 1024 + 1));

    const struct {
        fs::path path;
        int error;
    } refused[] = {{fifo, EINVAL}, {device, EINVAL}, {big, EFBIG}};
    for (const auto& c : refused) {
        TestSink sink;
        const auto identity = Identity::load_or_create_at(c.path);
        ASSERT_FALSE(identity.has_value()) << c.path;
        EXPECT_EQ(identity.error().kind(), AppError::Kind::Io);
        EXPECT_EQ(identity.error().io_error().value(), c.error) << c.path;
        // Nothing is created next to a refused path, so a refused path is not handled like a
        // missing one.
        EXPECT_EQ(entries(c.path.parent_path()), std::vector<std::string>{"identity.json"});
        EXPECT_TRUE(sink.records().empty());
    }
    // The oversized file is left at its full length.
    EXPECT_EQ(fs::file_size(big), 64u * 1024 + 1);

    // At the limit the file loads, and a FIFO taken away makes room for a new identity.
    write_bytes(big, padded(64 * 1024));
    const auto loaded = Identity::load_or_create_at(big);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->id.to_string(), "004-512-078");
    // Once the FIFO is gone the path is missing, so loading writes a new regular file there.
    fs::remove(fifo);
    EXPECT_TRUE(Identity::load_or_create_at(fifo).has_value());
    EXPECT_TRUE(fs::is_regular_file(fifo));
}

// A name that fits while its temporary one (".XXXXXX.json.tmp") does not.
fs::path unsavable_path(const TempDir& tmp) { return tmp.path() / (std::string(240, 'i') + ".json"); }

// The path is a 245-byte name, which fits the usual 255-byte name limit, while adding the
// 16-character temporary suffix gives 256 and fails. A new identity that cannot be saved is
// returned as an I/O error, leaves no file and logs no creation message.
TEST(IdentityFile, NewIdentityThatCannotBeSavedIsAnError) {
    TempDir tmp;
    const auto path = unsavable_path(tmp);
    TestSink sink;
    const auto identity = Identity::load_or_create_at(path);
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(sink.records().empty());
}

// With a mask of 0277 a default 0666 create would give 0400. A result of 0600 shows the mode is
// set explicitly.
TEST(IdentitySave, PrivateFromTheStartWhateverTheMask) {
    TempDir tmp;
    const auto path = tmp.path() / "identity.json";
    const Identity identity{SessionId(12), kHash, path};
    const mode_t old_mask = ::umask(0277);
    const auto saved = identity.save();
    ::umask(old_mask);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    EXPECT_EQ(read_bytes(path), file_text("000-000-012", kHash));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"identity.json"});
}

// Two programs on one folder saving at once: every save succeeds and the file
// is always one of theirs, whole.
TEST(IdentitySave, ConcurrentSavesOfTwoProcessesNeverFail) {
    // Two forked children each save 60 times, and each child's exit status is its number of failed
    // saves.
    TempDir tmp;
    const auto path = tmp.path() / "identity.json";
    std::vector<pid_t> children;
    for (int who = 0; who < 2; ++who) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const Identity identity{SessionId(static_cast<std::uint32_t>(100 + who)), kHash, path};
            int failures = 0;
            // A failed Result converts to false, so negating it adds 1 per failure.
            for (int i = 0; i < 60; ++i) failures += !identity.save();
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Checked first, because WEXITSTATUS means nothing for a child that was killed.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed saves";
    }
    const auto text = read_bytes(path);
    EXPECT_TRUE(text == file_text("000-000-100", kHash) || text == file_text("000-000-101", kHash)) << text;
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"identity.json"});
}

// The password has five Cyrillic letters, which is ten bytes in UTF-8. Its refusal shows that the
// limit of six counts characters, not bytes. Neither the hash in memory nor the file changes.
TEST(IdentitySetPassword, TooShortLeavesEverythingAlone) {
    TempDir tmp;
    const auto path = tmp.path() / "identity.json";
    auto identity = Identity::load_or_create_at(path);
    ASSERT_TRUE(identity.has_value());
    const auto before = read_bytes(path);
    const auto result = identity->set_password("абвгд");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail(), "Пароль короче 6 символов");
    EXPECT_FALSE(identity->password_hash.has_value());
    EXPECT_EQ(read_bytes(path), before);
}

// The file starts at mode 0644 to show that set_password's rewrite also makes it private.
TEST(IdentitySetPassword, StoresAVerifiableHashPrivately) {
    TempDir tmp;
    const auto path = tmp.path() / "identity.json";
    write_bytes(path, file_text("004-512-078", kHash));
    ::chmod(path.c_str(), 0644);
    auto identity = Identity::load_or_create_at(path);
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(identity->set_password("новый пароль").has_value());
    ASSERT_TRUE(identity->password_hash.has_value());
    EXPECT_EQ(read_bytes(path), file_text("004-512-078", *identity->password_hash));
    EXPECT_EQ(mode_of(path), 0600u);
    const auto reloaded = Identity::load_or_create_at(path);
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_TRUE(verify_password("новый пароль", *reloaded->password_hash));
    // The hash rejects even a single trailing space, so the password is stored exactly as given.
    EXPECT_FALSE(verify_password("новый пароль ", *reloaded->password_hash));
}

// The hash in memory stays the one the file holds, so the password in force
// is the one the user was told about.
TEST(IdentitySetPassword, FailedSaveKeepsTheOldHash) {
    TempDir tmp;
    const auto path = tmp.path() / "identity.json";
    write_bytes(path, file_text("004-512-078", kHash));
    auto identity = Identity::load_or_create_at(path);
    ASSERT_TRUE(identity.has_value());
    // Moving the file to a name whose temporary file cannot be created makes the next save fail.
    fs::rename(path, unsavable_path(tmp));
    identity->path = unsavable_path(tmp);
    const auto result = identity->set_password("новый пароль");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(identity->password_hash, kHash);
    EXPECT_EQ(read_bytes(unsavable_path(tmp)), file_text("004-512-078", kHash));
}

// A file without a secret loads with none and is not rewritten. ensure_signaling_secret then
// creates a 64-character secret, saves it as a third key and returns the same value on the next
// call. set_password keeps the secret when it rewrites the file.
TEST(IdentitySignalingSecret, MadeOnceKeptInTheFileAndNeverLogged) {
    TempDir tmp;
    const auto path = tmp.path() / "identity.json";
    write_bytes(path, file_text("004-512-078", kHash));
    TestSink sink;
    auto identity = Identity::load_or_create_at(path);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->signaling_secret, std::nullopt);
    // Loading leaves a file of an older version as it is.
    EXPECT_EQ(read_bytes(path), file_text("004-512-078", kHash));
    const auto secret = identity->ensure_signaling_secret();
    ASSERT_TRUE(secret.has_value()) << secret.error().to_string();
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_EQ(read_bytes(path), "{\n  \"session_id\": \"004-512-078\",\n  \"password_hash\": \"" + std::string(kHash) +
                                    "\",\n  \"signaling_secret\": \"" + *secret + "\"\n}");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(identity->ensure_signaling_secret().value(), *secret);
    ASSERT_TRUE(identity->set_password("новый пароль").has_value());
    const auto reloaded = Identity::load_or_create_at(path);
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->signaling_secret, *secret);
    // The secret must not appear in any log message recorded during the whole test.
    for (const auto& record : sink.records()) EXPECT_EQ(record.message.find(*secret), std::string::npos);

    // Another identity's secret, or another number, proves something else.
    auto other = Identity::load_or_create_at(tmp.path() / "other/identity.json");
    ASSERT_TRUE(other.has_value());
    const auto other_secret = other->ensure_signaling_secret().value();
    EXPECT_NE(other_secret, *secret);
    // The proof is 64 characters long, does not contain the secret and changes when either the id
    // or the secret changes.
    const auto proof = remote_desktop_core::connection::identity::registration_proof("004-512-078", *secret);
    EXPECT_EQ(proof.size(), 64u);
    EXPECT_EQ(proof.find(*secret), std::string::npos);
    EXPECT_NE(proof, remote_desktop_core::connection::identity::registration_proof("004-512-078", other_secret));
    EXPECT_NE(proof, remote_desktop_core::connection::identity::registration_proof("004-512-079", *secret));
}

// When the save fails, no secret is returned or kept in memory, and the file keeps its earlier
// text.
TEST(IdentitySignalingSecret, NoneWhenItCannotBeSaved) {
    TempDir tmp;
    write_bytes(unsavable_path(tmp), file_text("004-512-078", std::nullopt));
    auto identity = Identity::load_or_create_at(unsavable_path(tmp));
    ASSERT_TRUE(identity.has_value());
    EXPECT_FALSE(identity->ensure_signaling_secret().has_value());
    EXPECT_EQ(identity->signaling_secret, std::nullopt);
    EXPECT_EQ(read_bytes(unsavable_path(tmp)), file_text("004-512-078", std::nullopt));
}

}  // namespace
