#include "bridge/base_directories.hpp"
#include "bridge/path_scope.hpp"
#include "bridge/permissions.hpp"
#include "config/website_data.hpp"
#include "support/scoped_profile.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessalune {
namespace {

using bridge::BaseDirectories;
using bridge::CallOrigin;
using bridge::LocalOrigins;
using bridge::PathScope;

const std::string kFrontEndUrl = "http://localhost:3000/";
const std::string kIsolation = "isolation-6f1c2a9e-0b3d-4e5f-8a7b-1c2d3e4f5a6b";

const LocalOrigins kOrigins{kIsolation, kFrontEndUrl};

BaseDirectories test_dirs() {
    return BaseDirectories{
        .app_data = "/home/u/.local/share/com.tessalune.app",
        .app_config = "/home/u/.config/com.tessalune.app",
        .download = "/home/u/Downloads",
        .picture = "/home/u/Pictures",
        .video = "/home/u/Videos",
        .document = "/home/u/Documents",
        .app_cache = "/home/u/.cache/com.tessalune.app",
        .private_directories = {},
    };
}

TEST(PermissionSet, GrantsTheListedCommandsToTheMainWindowOnLocalContentOnly) {
    const auto grants = bridge::command_grants();
    ASSERT_EQ(grants.size(), 145u);

    std::map<std::string_view, int> per_service;
    std::set<std::pair<std::string_view, std::string_view>> names;
    for (const auto& grant : grants) {
        SCOPED_TRACE(std::string(grant.service) + "|" + std::string(grant.command));
        ++per_service[grant.service];
        names.emplace(grant.service, grant.command);
        ASSERT_EQ(grant.windows.size(), 1u);
        EXPECT_EQ(grant.windows[0], "main");
        EXPECT_TRUE(grant.webviews.empty());
        EXPECT_TRUE(std::holds_alternative<bridge::LocalContext>(grant.context));
        if (grant.scope) {
            EXPECT_NE(bridge::find_scope(*grant.scope), nullptr);
        }
    }
    EXPECT_EQ(names.size(), 145u);
    const std::map<std::string_view, int> expected{
        {"app", 7},       {"autostart", 3},       {"clipboard-manager", 2},
        {"deep-link", 1}, {"dialog", 5},          {"event", 4},
        {"fs", 5},        {"global-shortcut", 3}, {"image", 5},
        {"log", 1},       {"menu", 22},           {"notification", 16},
        {"path", 8},      {"process", 2},         {"resources", 1},
        {"shell", 1},     {"tray", 11},           {"updater", 4},
        {"webview", 4},   {"window-state", 3},    {"window", 37},
    };
    EXPECT_EQ(per_service, expected);

    // What the program keeps for the user is carved out of both scopes: the session, the caches,
    // the log, the shell's own files with their temporaries, and every name the engine gives
    // its files in the data directory. The settings are carved out of the writable one only.
    std::set<std::string_view> kept{
        "$APPDATA/website-data/**",
        "$APPCACHE/**",
        "$APPDATA/logs/**",
        "$APPCONFIG/.window-state.json*",
        "$APPCONFIG/..window-state.json.*",
        "$APPCONFIG/.autostart-granted*",
        "$APPCONFIG/..autostart-granted.*",
    };
    std::vector<std::string> engine;
    for (const auto name : config::kEngineEntryNames) {
        for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
            engine.push_back("$APPDATA/" + std::string(name) + suffix + "/**");
        }
    }
    kept.insert(engine.begin(), engine.end());
    EXPECT_TRUE(kept.contains("$APPDATA/cookies.sqlite-journal/**"));
    EXPECT_TRUE(kept.contains("$APPDATA/localstorage/**"));
    auto unwritable = kept;
    unwritable.insert({"$APPCONFIG/settings.ini*", "$APPCONFIG/.settings.ini.*"});
    for (const auto& scope : bridge::path_scopes()) {
        EXPECT_EQ(std::set<std::string_view>(scope.deny.begin(), scope.deny.end()),
                  scope.id == 2 ? unwritable : kept);
    }
}

struct CheckCase {
    std::string command;
    std::string window;
    std::string url;
    bool allowed;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.command << " from window " << c.window << " on " << c.url;
}

class PermissionCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PermissionCheck, AllowsOrRefusesWithTheExactText) {
    const auto& c = GetParam();
    const auto result =
        bridge::check_permission(c.command, CallOrigin{c.window, "main", c.url}, kOrigins, test_dirs());
    if (c.allowed) {
        EXPECT_TRUE(result.has_value());
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionCheck,
    ::testing::Values(CheckCase{"plugin:window|close", "main", "http://localhost:3000/", true},
                      CheckCase{"plugin:window|close", "main", "http://localhost:3000/chat/42?x=1#top", true},
                      CheckCase{"plugin:window|close", "main", "HTTP://LocalHost:3000/", true},
                      CheckCase{"plugin:window|close", "main", "http://localhost:3000", true},
                      CheckCase{"plugin:window|close", "main", kIsolation + "://localhost/index.html", true},
                      // Origins that only look like the front end.
                      CheckCase{"plugin:window|close", "main", "https://evil.test/", false},
                      CheckCase{"plugin:window|close", "main", "http://localhost:30001/", false},
                      CheckCase{"plugin:window|close", "main", "http://localhost:3000.evil.test/", false},
                      CheckCase{"plugin:window|close", "main", "http://user@localhost:3000/", false},
                      CheckCase{"plugin:window|close", "main", "http://localhost:3000@evil.test/", false},
                      CheckCase{"plugin:window|close", "main", "http://localhost:3000\\@evil.test/", false},
                      CheckCase{"plugin:window|close", "main", "https://localhost:3000/", false},
                      CheckCase{"plugin:window|close", "main", "http://localhost/", false},
                      CheckCase{"plugin:window|close", "main", "isolation-other://localhost/index.html",
                                false},
                      CheckCase{"plugin:window|close", "main", "about:blank", false},
                      CheckCase{"plugin:window|close", "main", "", false},
                      // Window labels match the pattern as a whole, case included; the page-view label "main"
                      // grants nothing since no grant has page-view patterns.
                      CheckCase{"plugin:window|close", "other", "http://localhost:3000/", false},
                      CheckCase{"plugin:window|close", "Main", "http://localhost:3000/", false},
                      CheckCase{"plugin:window|close", "main2", "http://localhost:3000/", false},
                      // The permission set grants confirm; whether it runs is decided elsewhere.
                      CheckCase{"plugin:dialog|confirm", "main", "http://localhost:3000/", true},
                      CheckCase{"plugin:dialog|nope", "main", "http://localhost:3000/", false},
                      CheckCase{"plugin:window|close ", "main", "http://localhost:3000/", false},
                      CheckCase{"plugin:window|", "main", "http://localhost:3000/", false},
                      CheckCase{"plugin:windowclose", "main", "http://localhost:3000/", false},
                      CheckCase{"plugin:window-state|close", "main", "http://localhost:3000/", false},
                      CheckCase{"plugin:window|close|x", "main", "http://localhost:3000/", false},
                      // The program's own commands are not governed by the permission set at all.
                      CheckCase{"get_backend_url", "other", "https://evil.test/", true}));

TEST(PermissionCheck, OwnCommandsPassUncheckedWithoutScope) {
    const auto result = bridge::check_permission(
        "get_backend_url", CallOrigin{"x", "y", "https://evil.test/"}, kOrigins, test_dirs());
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->checked);
    EXPECT_TRUE(result->scope.allow.empty());
}

struct LocalCase {
    std::string front_end;
    std::string url;
    bool local;
};

TEST(LocalContent, ComparesParsedOriginsAndPathsUnderTheFrontEnd) {
    const std::vector<LocalCase> cases{
        {"https://app.test/", "https://app.test:443/x", true},
        {"https://app.test/", "https://app.test:/x", true},
        {"https://app.test/", "https://app.test:80/x", false},
        {"https://app.test/", "https://app.test./x", false},
        {"https://app.test/", "https://%61pp.test/x", false},
        {"http://[::1]:3000/", "http://[::1]:3000/x", true},
        {"http://[::1]:3000/", "http://[::1]:30001/x", false},
        {"http://localhost:3000/app", "http://localhost:3000/app", true},
        {"http://localhost:3000/app", "http://localhost:3000/app/chat", true},
        {"http://localhost:3000/app", "http://localhost:3000/application", false},
        {"http://localhost:3000/app/", "http://localhost:3000/app/chat", true},
        {"http://localhost:3000/app/", "http://localhost:3000/admin", false},
        {"http://localhost:3000/app/", "http://localhost:3000/app/../admin", false},
        {"http://localhost:3000/app/", "http://localhost:3000/app/%2E%2e/admin", false},
        {"http://localhost:3000/", "http://localhost:99999999999/", false},
        {"http://localhost:3000/", "http://localhost:3000 /", false},
        {"not a url", "http://localhost:3000/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.front_end + " " + c.url);
        EXPECT_EQ(bridge::is_local_content(c.url, LocalOrigins{kIsolation, c.front_end}), c.local);
    }
}

TEST(GlobMatch, MatchesWholeTextsWithStarsQuestionMarksAndEscapes) {
    EXPECT_TRUE(bridge::glob_match("main", "main"));
    EXPECT_FALSE(bridge::glob_match("main", "main2"));
    EXPECT_FALSE(bridge::glob_match("main", "mai"));
    EXPECT_TRUE(bridge::glob_match("*", ""));
    EXPECT_TRUE(bridge::glob_match("m?in-*", "main-42"));
    EXPECT_TRUE(bridge::glob_match("*a*b", "xaybzb"));
    EXPECT_FALSE(bridge::glob_match("*a*b", "xaybz"));
    EXPECT_TRUE(bridge::glob_match("*", ".hidden"));
    EXPECT_TRUE(bridge::glob_match("a\\*", "a*"));
    EXPECT_FALSE(bridge::glob_match("a\\*", "ab"));
}

PathScope scope_of(std::string_view command, const BaseDirectories& dirs = test_dirs()) {
    const auto result =
        bridge::check_permission(command, CallOrigin{"main", "main", kFrontEndUrl}, kOrigins, dirs);
    EXPECT_TRUE(result.has_value()) << command;
    return result ? result->scope : PathScope{};
}

TEST(PathScopes, FsGrantsCarryTheirResolvedScopes) {
    const auto read = scope_of("plugin:fs|read_file");
    EXPECT_EQ(read.allow, (std::vector<std::string>{
                              "/home/u/.local/share/com.tessalune.app/**",
                              "/home/u/.config/com.tessalune.app/**",
                              "/home/u/Downloads/**",
                              "/home/u/Pictures/**",
                              "/home/u/Videos/**",
                              "/home/u/Documents/**",
                          }));
    const std::vector<std::string> first_denied(read.deny.begin(), read.deny.begin() + 4);
    EXPECT_EQ(first_denied, (std::vector<std::string>{
                                "/home/u/.local/share/com.tessalune.app/website-data/**",
                                "/home/u/.cache/com.tessalune.app/**",
                                "/home/u/.local/share/com.tessalune.app/logs/**",
                                "/home/u/.config/com.tessalune.app/.window-state.json*",
                            }));
    EXPECT_EQ(scope_of("plugin:fs|write_text_file").allow,
              (std::vector<std::string>{"/home/u/.local/share/com.tessalune.app/**",
                                        "/home/u/.config/com.tessalune.app/**"}));
    // The writable scope denies all the readable one denies, and the settings besides.
    const auto written = scope_of("plugin:fs|write_text_file").deny;
    for (const auto& pattern : read.deny) {
        EXPECT_NE(std::ranges::find(written, pattern), written.end()) << pattern;
    }
    EXPECT_NE(std::ranges::find(written, "/home/u/.config/com.tessalune.app/settings.ini*"), written.end());
    EXPECT_EQ(std::ranges::find(read.deny, "/home/u/.config/com.tessalune.app/settings.ini*"),
              read.deny.end());

    // A granted fs command without a scope may touch no path at all.
    const auto exists = scope_of("plugin:fs|exists");
    EXPECT_TRUE(exists.allow.empty());
    EXPECT_FALSE(bridge::admit_path(exists, "/home/u/Documents/a.txt").has_value());
}

struct PathCase {
    std::string path;
    bool readable; // scope 1
    bool writable; // scope 2
};

TEST(PathScopes, AdmitNormalisedPathsUnderAnAllowedDirectoryOnly) {
    const auto read = scope_of("plugin:fs|read_file");
    const auto write = scope_of("plugin:fs|write_text_file");
    const std::vector<PathCase> cases{
        {"/home/u/Documents/report.pdf", true, false},
        {"/home/u/Documents", true, false},
        {"/home/u/Documents/", true, false},
        {"/home/u/Documents/a/b/c/d.txt", true, false},
        {"/home/u/Documents/.hidden/.x", true, false},
        {"/home/u/Documents/...", true, false},
        {"/home/u//Documents/./a/../b.txt", true, false},
        {"/home/u/.config/com.tessalune.app/settings.json", true, true},
        {"/home/u/.local/share/com.tessalune.app", true, true},
        // What the program keeps for the user: the session, the caches and updates, the log,
        // the settings (readable), the window state and the autostart grant.
        {"/home/u/.local/share/com.tessalune.app/website-data", false, false},
        {"/home/u/.local/share/com.tessalune.app/website-data/cookies.sqlite", false, false},
        {"/home/u/.local/share/com.tessalune.app/website-data/planted.txt", false, false},
        {"/home/u/.local/share/com.tessalune.app/website-data/localstorage/x.localstorage", false, false},
        {"/home/u/.local/share/com.tessalune.app/website-data/databases/indexeddb/v1/x", false, false},
        {"/home/u/.local/share/com.tessalune.app/website-data/serviceworkers/x", false, false},
        {"/home/u/.local/share/com.tessalune.app/website-data/hsts-storage.sqlite", false, false},
        {"/home/u/.local/share/com.tessalune.app/x/../website-data/cookies.sqlite", false, false},
        {"/home/u/.local/share/com.tessalune.app/website-data-mine/x", true, true},
        {"/home/u/.cache/com.tessalune.app/WebKitCache/Version 16/x", false, false},
        {"/home/u/.cache/com.tessalune.app/updates/tessalune.deb", false, false},
        {"/home/u/.local/share/com.tessalune.app/logs/tessalune-desktop.log", false, false},
        {"/home/u/.local/share/com.tessalune.app/logs", false, false},
        {"/home/u/.config/com.tessalune.app/settings.ini", true, false},
        {"/home/u/.config/com.tessalune.app/settings.ini.corrupt", true, false},
        {"/home/u/.config/com.tessalune.app/.autostart-granted", false, false},
        {"/home/u/.config/com.tessalune.app/.window-state.json", false, false},
        {"/home/u/.config/com.tessalune.app/.settings.ini.0011223344556677.tmp", true, false},
        // The engine's names in the data directory, where the page's own files are.
        {"/home/u/.local/share/com.tessalune.app/cookies.sqlite", false, false},
        {"/home/u/.local/share/com.tessalune.app/cookies.sqlite-journal", false, false},
        {"/home/u/.local/share/com.tessalune.app/hsts-storage.sqlite-wal", false, false},
        {"/home/u/.local/share/com.tessalune.app/localstorage", false, false},
        {"/home/u/.local/share/com.tessalune.app/databases/indexeddb/v1/x", false, false},
        {"/home/u/.local/share/com.tessalune.app/cookies.json", true, true},
        {"/home/u/.config/com.tessalune.app/window-state.json", true, true},
        // Climbing out, lexically or above the root.
        {"/home/u/Documents/../.ssh/id_rsa", false, false},
        {"/home/u/Documents/a/../../.ssh/id_rsa", false, false},
        {"/home/u/.config/com.tessalune.app/../user-dirs.dirs", false, false},
        {"/../home/u/Documents/x", false, false},
        {"/home/u/Documents/../../../../../etc/passwd", false, false},
        {std::string("/home/u/Documents/x\0/../../../.ssh/id_rsa", 41), false, false},
        // Relative paths and names that merely share a prefix.
        {"home/u/Documents/x", false, false},
        {"Documents/x", false, false},
        {"~/Documents/x", false, false},
        {"", false, false},
        {"/home/u/Documents-evil/x", false, false},
        {"/home/u/Documentsx", false, false},
        {"/home/u/.config/com.tessalune.app.evil/x", false, false},
        {"/home/u", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = bridge::admit_path(read, c.path);
        EXPECT_EQ(r.has_value(), c.readable);
        EXPECT_EQ(bridge::admit_path(write, c.path).has_value(), c.writable);
        if (!r) {
            EXPECT_EQ(r.error(), "forbidden path: " + c.path);
        }
    }
    // The caller works on the checked form, not on the text it was given.
    EXPECT_EQ(bridge::admit_path(read, "/home/u//Documents/./a/../b.txt"), "/home/u/Documents/b.txt");
    EXPECT_EQ(bridge::admit_path(read, "/home/u/Documents/"), "/home/u/Documents");
}

TEST(PathScopes, UnusableBaseDirectoriesGrantNothing) {
    auto dirs = test_dirs();
    dirs.document = "";
    dirs.download = "/";
    dirs.picture = "Pictures";
    dirs.video = "/home/u/../..";
    const auto read = scope_of("plugin:fs|read_file", dirs);
    EXPECT_EQ(read.allow.size(), 2u);
    for (const std::string path : {"/etc/passwd", "/Pictures/x", "/x", "/"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(bridge::admit_path(read, path).has_value());
    }
}

TEST(PathScopes, GlobCharactersInBaseDirectoriesMatchOnlyThemselves) {
    auto dirs = test_dirs();
    dirs.document = "/home/u/Doc*";
    const auto read = scope_of("plugin:fs|read_file", dirs);
    EXPECT_TRUE(bridge::admit_path(read, "/home/u/Doc*/x").has_value());
    EXPECT_FALSE(bridge::admit_path(read, "/home/u/Docs/x").has_value());
}

TEST(PathScopes, DenyPatternsWinAndAnUnresolvableOneDeniesEverything) {
    constexpr std::array<std::string_view, 1> kAllow{"$DOCUMENT/**"};
    constexpr std::array<std::string_view, 1> kDeny{"$DOCUMENT/private/*.key"};
    PathScope scope;
    bridge::add_scope_patterns(scope, kAllow, kDeny, test_dirs());
    EXPECT_TRUE(bridge::admit_path(scope, "/home/u/Documents/private/notes.txt").has_value());
    EXPECT_FALSE(bridge::admit_path(scope, "/home/u/Documents/private/a.key").has_value());
    EXPECT_FALSE(bridge::admit_path(scope, "/home/u/Documents/x/../private/a.key").has_value());

    constexpr std::array<std::string_view, 1> kBadDeny{"$NOWHERE/**"};
    bridge::add_scope_patterns(scope, {}, kBadDeny, test_dirs());
    EXPECT_FALSE(bridge::admit_path(scope, "/home/u/Documents/private/notes.txt").has_value());
}

TEST(BaseDirectories, FollowXdgVariablesAndUserDirs) {
    std::map<std::string, std::string> env{
        {"HOME", "/home/u/"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CONFIG_HOME", "relative/config"}};
    std::map<std::string, std::string> files{{"/home/u/.config/user-dirs.dirs",
                                              "# written by a tool\n"
                                              "XDG_DOWNLOAD_DIR=\"$HOME/Net\"\n"
                                              "XDG_PICTURES_DIR=\"$HOME/\"\n"
                                              "  XDG_VIDEOS_DIR=\"/media/My\\\"Videos\"\n"
                                              "XDG_DOCUMENTS_DIR=\"Docs\"\n"}};
    const BaseDirectories::Source source{
        [&](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        },
        [&](const std::string& path) -> std::optional<std::string> {
            const auto it = files.find(path);
            return it == files.end() ? std::nullopt : std::optional(it->second);
        },
    };

    const auto dirs = BaseDirectories::from_environment(source);
    EXPECT_EQ(dirs.app_data, "/data/com.tessalune.app");
    EXPECT_EQ(dirs.app_config, "/home/u/.config/com.tessalune.app");
    EXPECT_EQ(dirs.download, "/home/u/Net");
    // Pointing a user dir at home disables it; "$PICTURE/**" must not become all of home.
    EXPECT_EQ(dirs.picture, "");
    EXPECT_EQ(dirs.video, "/media/My\"Videos");
    EXPECT_EQ(dirs.document, "/home/u/Documents");

    files.clear();
    env.erase("XDG_DATA_HOME");
    const auto defaults = BaseDirectories::from_environment(source);
    EXPECT_EQ(defaults.app_data, "/home/u/.local/share/com.tessalune.app");
    EXPECT_EQ(defaults.download, "/home/u/Downloads");
    EXPECT_EQ(defaults.picture, "/home/u/Pictures");
}

// A profile's page reaches its own profile's directories and none of another profile's.
TEST(BaseDirectories, AreThoseOfTheRunningProfile) {
    const testing::ScopedProfile work("work");
    const std::map<std::string, std::string> env{{"HOME", "/home/u"}};
    const BaseDirectories::Source source{
        [&](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional(it->second);
        },
        [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
    };
    const auto dirs = BaseDirectories::from_environment(source);
    EXPECT_EQ(dirs.app_data, "/home/u/.local/share/com.tessalune.app.work");
    EXPECT_EQ(dirs.app_config, "/home/u/.config/com.tessalune.app.work");
    EXPECT_EQ(dirs.app_cache, "/home/u/.cache/com.tessalune.app.work");
    const auto write = scope_of("plugin:fs|write_text_file", dirs);
    for (const auto& [path, writable] : std::vector<std::pair<std::string, bool>>{
             {"/home/u/.local/share/com.tessalune.app.work/notes.txt", true},
             {"/home/u/.local/share/com.tessalune.app.work/website-data/cookies.sqlite", false},
             {"/home/u/.local/share/com.tessalune.app/notes.txt", false},
             {"/home/u/.config/com.tessalune.app/settings.json", false},
             {"/home/u/.local/share/com.tessalune.app.other/notes.txt", false}}) {
        EXPECT_EQ(bridge::admit_path(write, path).has_value(), writable) << path;
    }
}

} // namespace
} // namespace tessalune
