/*
 * Exercises the identity commands from end to end against an AppState built the way the program
 * builds it. Each test points XDG_CONFIG_HOME at a fresh temporary directory, so
 * Identity::load_or_create reads or writes identity.json there. start() wraps that identity in an
 * AppState, and answer() sends one command through call, turning the outcome into JSON text or a
 * failure string. Tests check these answers together with the log records a TestSink captures and
 * the bytes and mode of the identity file.
 */
#include "call_support.hpp"

#include "connection/connection_manager.hpp"
#include "connection/identity.hpp"
#include "log/test_sink.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace remote_desktop_app::commands {
namespace {

namespace core = remote_desktop_core;
namespace fs = std::filesystem;
using core::log::Level;
using test::call;
using test::json_of;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program's own way in: the identity comes from $XDG_CONFIG_HOME.
class IdentityCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to happen before start(), because load_or_create resolves its directory from
        // this variable.
        env.set("XDG_CONFIG_HOME", home.path().string());
        // Only the path is computed here; the file first appears when start() runs.
        file = home.path() / "morvik" / "identity.json";
    }

    std::shared_ptr<AppState> start() {
        auto identity = core::connection::Identity::load_or_create();
        EXPECT_TRUE(identity.has_value()) << identity.error().to_string();
        core::connection::ConnectionManager manager("ws://127.0.0.1:9/morvik/ws");
        // The cancel handle is copied before the manager is moved into the state, so it is never
        // read from a moved-from object.
        auto cancel = manager.cancel;
        return std::make_shared<AppState>(std::move(*identity), std::move(manager), std::move(cancel));
    }

    std::string answer(const std::shared_ptr<AppState>& s, std::string name, std::string_view body = "{}") {
        auto r = call(s, std::move(name), body);
        EXPECT_TRUE(r.handled);
        EXPECT_TRUE(r.outcome.has_value());
        // On a missing outcome this returns a fixed text, so the caller's comparison fails with a
        // readable value instead of dereferencing an empty result.
        return r.outcome ? json_of(*r.outcome) : "no answer";
    }

    core::test::EnvGuard env;
    core::test::TempDir home;
    fs::path file;
};

TEST_F(IdentityCommandsTest, FreshInstallationShowsItsNumberAndNoPassword) {
    auto s = start();
    // The sink is created after start(), so any records written while the identity was created are
    // not counted.
    core::log::TestSink sink;
    const auto id = answer(s, "get_session_id");
    // The answer is JSON, so the quotes are part of it; substr(1, 11) strips them before the raw
    // id is searched for in the file.
    ASSERT_EQ(id.size(), 13u) << id;  // "ddd-ddd-ddd" with quotes
    EXPECT_EQ(id[4], '-');
    EXPECT_EQ(id[8], '-');
    EXPECT_NE(read_file(file).find(id.substr(1, 11)), std::string::npos);
    EXPECT_EQ(answer(s, "has_password"), "false");
    EXPECT_TRUE(sink.records().empty());
}

TEST_F(IdentityCommandsTest, SetPasswordTable) {
    auto s = start();
    struct Case {
        const char* body;
        const char* answer;
        bool logged;
    };
    // Every row runs in order against the same state, so failing rows leave in place the hash
    // saved by the earlier successful rows. The length limit counts characters, not bytes.
    const Case cases[] = {
        {R"({"password":"12345"})", "failure: Connection error: Пароль короче 6 символов", false},
        {R"({"password":"абвгде"})", "null", true},   // six letters in twelve bytes
        {R"({"password":"      "})", "null", true},   // not trimmed
        {R"({"password":"абвгд"})", "failure: Connection error: Пароль короче 6 символов", false},
        {R"({"password":null})",
         "failure: invalid args `password` for command `set_password`: invalid type: null, expected a string at line 1 "
         "column 16",
         false},
        {R"({})",
         "failure: invalid args `password` for command `set_password`: command set_password missing required key password",
         false},
    };
    for (const auto& c : cases) {
        // A new sink for each row keeps each row's log check independent of the other rows.
        core::log::TestSink sink;
        EXPECT_EQ(answer(s, "set_password", c.body), c.answer) << c.body;
        const std::vector<core::log::Record> updated{
            {Level::Info, "remote_desktop_app::commands::connection", "Пароль доступа обновлён"}};
        EXPECT_EQ(sink.records(), c.logged ? updated : std::vector<core::log::Record>{}) << c.body;
    }
    // This is true because the second and third rows saved a password and no later row cleared it.
    EXPECT_EQ(answer(s, "has_password"), "true");
}

TEST_F(IdentityCommandsTest, SavedPasswordReplacesTheEarlierOneInAFileOnlyTheOwnerReads) {
    auto s = start();
    EXPECT_EQ(answer(s, "set_password", R"({"password":"first-secret"})"), "null");
    const auto first = read_file(file);
    EXPECT_EQ(answer(s, "set_password", R"({"password":"second-secret"})"), "null");
    const auto second = read_file(file);
    EXPECT_NE(first, second);
    EXPECT_NE(second.find("$argon2id$"), std::string::npos);
    EXPECT_EQ(second.find("second-secret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next run reads the stored hash.
    auto again = start();
    EXPECT_EQ(answer(again, "has_password"), "true");
}

TEST_F(IdentityCommandsTest, AStoredHashCountsByPresenceOnly) {
    fs::create_directories(file.parent_path());
    // The hash here is not a valid PHC string, yet has_password still answers true.
    std::ofstream(file) << R"({"session_id": "004-512-078", "password_hash": "not a phc string"})";
    auto s = start();
    EXPECT_EQ(answer(s, "get_session_id"), R"("004-512-078")");
    EXPECT_EQ(answer(s, "has_password"), "true");
}

TEST_F(IdentityCommandsTest, AFailedSaveAnswersTheIoErrorAndKeepsTheStoredHash) {
    auto s = start();
    const auto before = read_file(file);
    // Root ignores mode bits and every save has a temporary name of its own,
    // so the write itself is made to fail: no file may grow past a few bytes.
    core::log::TestSink sink;
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // While the limit is in force, SIGXFSZ is ignored so an oversized write fails with an error
    // instead of killing the test process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old_limit;
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const auto text = answer(s, "set_password", R"({"password":"secret-1"})");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(text.starts_with("failure: IO error: ")) << text;
    EXPECT_TRUE(sink.records().empty());
    EXPECT_EQ(read_file(file), before);
    // The core keeps memory in step with the file.
    EXPECT_EQ(answer(s, "has_password"), "false");
}

TEST_F(IdentityCommandsTest, CheckPeerOnlineIsAlwaysFalseAndLogsEachCall) {
    auto s = start();
    core::log::TestSink sink;
    EXPECT_EQ(answer(s, "check_peer_online", R"({"peerId":"004-512-078"})"), "false");
    EXPECT_EQ(answer(s, "check_peer_online", R"({"peerId":""})"), "false");
    EXPECT_EQ(answer(s, "check_peer_online", "{}"),
              "failure: invalid args `peerId` for command `check_peer_online`: command check_peer_online missing required "
              "key peerId");
    // Only the two calls that carry a peerId log; the call missing its key fails before logging,
    // which the size check of 2 confirms.
    EXPECT_EQ(sink.messages(Level::Error), (std::vector<std::string>{"check_peer_online ещё не реализован, всегда false",
                                                                      "check_peer_online ещё не реализован, всегда false"}));
    EXPECT_EQ(sink.records().size(), 2u);
}

}  // namespace
}  // namespace remote_desktop_app::commands
