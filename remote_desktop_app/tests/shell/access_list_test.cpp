/*
 * Checks the access list built from granted_keys: its shape, the number of keys granted to each
 * group, and how allows() matches a command key against the calling window and page origin.
 * build() is expected to give each granted key exactly one Local entry for window "main", with no
 * deny list and no scopes.
 */
#include "shell/access_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace remote_desktop_app::shell {
namespace {

TEST(AccessListTest, HoldsTheGrantedKeysInByteOrderOneLocalEntryEach) {
    const auto list = AccessList::build();
    // 102 is the sum of the per-group counts in the next test: 7+4+5+22+8+1+14+11+4+26.
    EXPECT_EQ(list.allowed.size(), 102u);
    EXPECT_TRUE(list.denied.empty());
    EXPECT_TRUE(list.command_scopes.empty());
    EXPECT_TRUE(list.global_scopes.empty());
    EXPECT_FALSE(list.check_app_commands);

    std::string previous;
    for (const auto& [key, entries] : list.allowed) {
        // std::string's < compares bytes, and keys that strictly increase also prove no key
        // repeats.
        EXPECT_TRUE(previous < key) << key;
        previous = key;
        ASSERT_EQ(entries.size(), 1u) << key;
        EXPECT_EQ(entries[0].origin, AccessEntry::Origin::Local);
        EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(entries[0].webviews.empty());
        EXPECT_FALSE(entries[0].scope.has_value());
    }
    // granted_keys() must list exactly the allowed keys in the same order, so it is sorted and
    // free of duplicates too.
    EXPECT_TRUE(std::equal(granted_keys().begin(), granted_keys().end(), list.allowed.begin(), list.allowed.end(),
                           [](std::string_view k, const auto& e) { return k == e.first; }));
}

TEST(AccessListTest, GrantsEachGroupItsDefaultCount) {
    std::map<std::string, int> per_group;
    for (const auto key : granted_keys()) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        const auto bar = key.find('|');
        ASSERT_NE(bar, std::string_view::npos) << key;
        // 7 is the length of "plugin:", so the group is the text up to the first '|'; for example,
        // "plugin:window|title" counts toward "window".
        ++per_group[std::string(key.substr(7, bar - 7))];
    }
    const std::map<std::string, int> expected{{"app", 7},       {"event", 4}, {"image", 5},    {"menu", 22},
                                              {"path", 8},      {"resources", 1}, {"store", 14}, {"tray", 11},
                                              {"webview", 4},   {"window", 26}};
    EXPECT_EQ(per_group, expected);
}

TEST(AccessListTest, MatchesKeysByteForByteForWindowMainOnLocalPagesOnly) {
    const auto list = AccessList::build();
    struct Case {
        const char* key;
        const char* window;
        bool local;
        bool allowed;
    };
    // Matching is exact: a change of case, extra spaces, a shortened key or another window name
    // all fail, an ungranted key fails even from main, and a page that is not local is refused
    // even for a granted key.
    const Case cases[] = {
        {"plugin:window|title", "main", true, true},
        {"plugin:store|get", "main", true, true},
        {"plugin:app|version", "main", true, true},
        {"plugin:webview|internal_toggle_devtools", "main", true, true},
        {"plugin:window|set_title", "main", true, false},
        {"plugin:window|close", "main", true, false},
        {"plugin:app|app_hide", "main", true, false},
        {"plugin:window|title", "main", false, false},
        {"plugin:window|title", "other", true, false},
        {"plugin:window|title", "Main", true, false},
        {"plugin:window|title", "main2", true, false},
        {"plugin:Window|title", "main", true, false},
        {"plugin:window|Title", "main", true, false},
        {"plugin:window|title ", "main", true, false},
        {" plugin:window|title", "main", true, false},
        {"plugin:window|titl", "main", true, false},
        {"get_session_id", "main", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.allows(c.key, c.window, "", c.local), c.allowed) << c.key << " from " << c.window;
    }
    // Every granted key is refused to any other window and to remote pages.
    for (const auto key : granted_keys()) {
        EXPECT_TRUE(list.allows(key, "main", "main", true)) << key;
        EXPECT_FALSE(list.allows(key, "main", "main", false)) << key;
        EXPECT_FALSE(list.allows(key, "second", "second", true)) << key;
    }
}

}  // namespace
}  // namespace remote_desktop_app::shell
