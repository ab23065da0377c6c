// The platform services' display-free half: the route table and its decoding, the fs scope
// checks on a real file tree, the log, link and notification rules, and the dialogs and
// pick_file against a fake desktop.

#include "bridge/base_directories.hpp"
#include "bridge/file_dialog.hpp"
#include "bridge/permissions.hpp"
#include "commands/commands.hpp"
#include "config/website_data.hpp"
#include "services/autostart/autostart_routes.hpp"
#include "services/dialog/dialog_routes.hpp"
#include "services/fs/fs_routes.hpp"
#include "services/log/log_routes.hpp"
#include "services/notification/notification_routes.hpp"
#include "services/process/process_routes.hpp"
#include "services/service_router.hpp"
#include "services/shell_open/shell_open_routes.hpp"
#include "support/bridge_harness.hpp"
#include "support/conditions.hpp"
#include "support/fake_app_handle.hpp"
#include "support/file_identity.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/router_harness.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace tessalune {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppHandle;
using testing::RouterHarness;

// Wraps an error text in the one-key object {"rejected": text}. Failures and successes can then
// stand in the same tables and be compared with one EXPECT_EQ on Json.
Json rejected(std::string text) {
    return Json{{"rejected", std::move(text)}};
}

// ---- route table and decoding ----

TEST(ServiceRouter, UnroutedNamesAreUnavailableAndArgumentsDecodeStrictly) {
    RouterHarness h;
    // One required and two optional arguments, of three different types. Leaving out "code" is an
    // error, while leaving out "names" or "filters" gives empty lists. Static storage keeps the
    // specs alive for as long as the route could refer to them.
    static constexpr std::array kArgs{
        bridge::ArgSpec{"code", bridge::ArgType::I32, bridge::Presence::Required},
        bridge::ArgSpec{"names", bridge::ArgType::TextList, bridge::Presence::Optional},
        bridge::ArgSpec{"filters", bridge::ArgType::FileFilters, bridge::Presence::Optional},
    };
    // The handler sends its decoded arguments straight back as [code, names, filters], so the
    // cases below test the decoding and no service logic.
    h.router.add(
        "plugin:test|echo", kArgs,
        [](bridge::Args args, bridge::CallContext) -> asio::awaitable<bridge::Reply> {
            Json filters = Json::array();
            for (const auto& filter : args.file_filters("filters")) {
                filters.push_back({filter.name, filter.extensions});
            }
            co_return bridge::reply_json(Json{args.integer("code"), args.text_list("names"), filters});
        });
    // Taking a name twice is a programming error, reported by an exception at registration. The
    // first route must survive the failed second call, because the cases below still use it.
    EXPECT_THROW(h.router.add("plugin:test|echo", kArgs, {}), std::logic_error);

    // A name without a route gets an ordinary rejection that repeats the full name, so the page
    // receives an answer instead of waiting.
    for (const auto* name : {"plugin:window|close", "plugin:tray|new", "plugin:updater|check"}) {
        EXPECT_EQ(h.value(name, Json::object()),
                  rejected(std::string(name) + " is not available in this build"));
    }
    const auto invalid = [](std::string_view key, std::string_view detail) {
        return rejected(bridge::invalid_args_text(key, "plugin:test|echo", detail));
    };
    // Each row pairs a payload with the echoed array or the rejection. The rows sit on both sides
    // of the 32-bit limit: 2147483647 passes, 2147483648 is refused and not wrapped. A null
    // optional counts as absent. Nested errors carry a position relative to the argument, so a
    // boolean in the first filter's extensions is reported at [0].extensions[0].
    const std::vector<std::pair<Json, Json>> cases{
        {{{"code", -1}}, Json::array({-1, Json::array(), Json::array()})},
        {{{"code", 2147483647}, {"names", {"a", "b"}}, {"filters", nullptr}},
         Json::array({2147483647, {"a", "b"}, Json::array()})},
        {{{"code", 0}, {"filters", {{{"name", "Images"}, {"extensions", {"png", "jpg"}}}}}},
         Json::array(
             {0, Json::array(), Json::array({Json::array({"Images", Json::array({"png", "jpg"})})})})},
        {Json::object(), invalid("code", "command plugin:test|echo missing required key code")},
        {{{"code", 2147483648LL}},
         invalid("code", "invalid value: integer `2147483648`, expected a 32-bit integer")},
        {{{"code", -2147483649LL}},
         invalid("code", "invalid value: integer `-2147483649`, expected a 32-bit integer")},
        {{{"code", 1.5}}, invalid("code", "invalid type: floating point `1.5`, expected a 32-bit integer")},
        {{{"code", "1"}}, invalid("code", "invalid type: string \"1\", expected a 32-bit integer")},
        {{{"code", 0}, {"names", "a"}},
         invalid("names", "invalid type: string \"a\", expected a sequence of strings")},
        {{{"code", 0}, {"names", {"a", 1}}},
         invalid("names", "invalid type: integer `1`, expected a string at [1]")},
        {{{"code", 0}, {"filters", {{{"extensions", Json::array()}}}}},
         invalid("filters", "missing field `name` at [0]")},
        {{{"code", 0}, {"filters", {{{"name", "x"}}}}},
         invalid("filters", "missing field `extensions` at [0]")},
        {{{"code", 0}, {"filters", {{{"name", "x"}, {"extensions", {true}}}}}},
         invalid("filters", "invalid type: boolean `true`, expected a string at [0].extensions[0]")},
        {{{"code", 0}, {"filters", {"png"}}},
         invalid("filters", "invalid type: string \"png\", expected a file filter at [0]")},
    };
    for (const auto& [payload, expected] : cases) {
        SCOPED_TRACE(payload.dump());
        EXPECT_EQ(h.value("plugin:test|echo", payload), expected);
    }
}

// ---- autostart inside a sandbox: the portal decides ----

// The desktop portal's Background interface, which unit tests cannot reach (the integration
// tests ask a portal peer on a bus): it answers at once with what the test allows.
class FakeAutostartPortal : public services::AutostartPortal {
public:
    // Records the request before answering, so refused and failed requests are counted too. The
    // answer arrives before this call returns, so the routes have to cope with a callback that
    // runs inside request_autostart. A set failure wins over allow.
    void request_autostart(bool enable, Answer answer) override {
        asked.push_back(enable);
        if (failure) {
            answer(std::unexpected(*failure));
        } else {
            // The value tells whether autostart is granted now, not whether the request succeeded.
            // Disabling therefore answers false even while allow is true, and the disable route
            // still has to treat that as success.
            answer(enable && allow);
        }
    }
    // The enable flags in the order of the requests, failed ones included.
    std::vector<bool> asked;
    bool allow = true;
    // When set, the portal itself is unreachable. The text ends up in the page's error after the
    // "Failed to ... autostart: " prefix.
    std::optional<std::string> failure;
};

TEST(AutostartThroughThePortal, IsEnabledTellsWhatThePortalGrantedLast) {
    // mkdtemp writes the generated name over the six X characters, so the pattern must be a
    // writable array and not a pointer to a literal. The path is read from it only after the call.
    char pattern[] = "/tmp/tessalune-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path config = pattern;
    // Set before the Autostart object exists, so that a lookup of XDG_CONFIG_HOME finds the
    // temporary directory, whether at construction or later, and not the configuration of whoever
    // runs the tests.
    testing::ScopedEnv config_home("XDG_CONFIG_HOME", config.string());
    auto autostart = std::make_shared<const services::Autostart>(services::Autostart::Settings{
        "com.tessalune.app", "Tessalune", "", "/app/bin/tessalune-desktop", {"--minimized"}});
    // The test keeps its own pointer to the portal, so it can change the answers between calls and
    // read the record at the end while the routes use the same object.
    auto portal = std::make_shared<FakeAutostartPortal>();
    RouterHarness h;
    services::register_autostart_routes(h.router, autostart, portal);

    // No request has been made yet, so nothing is granted. The question is answered from what is
    // stored and does not go to the portal, as the final check on the recorded requests confirms.
    EXPECT_EQ(h.value("plugin:autostart|is_enabled", Json::object()), false);
    EXPECT_EQ(h.value("plugin:autostart|enable", Json::object()), nullptr);
    EXPECT_EQ(h.value("plugin:autostart|is_enabled", Json::object()), true);
    // A grant is kept for later runs, and no autostart entry is written in the sandbox.
    EXPECT_TRUE(autostart->portal_granted());
    EXPECT_FALSE(fs::exists(config / "autostart"));
    EXPECT_EQ(h.value("plugin:autostart|disable", Json::object()), nullptr);
    EXPECT_EQ(h.value("plugin:autostart|is_enabled", Json::object()), false);

    // The preceding disable left the state at false. A refused enable has to leave it there and
    // must tell the page, although the portal did answer.
    portal->allow = false;
    EXPECT_EQ(h.value("plugin:autostart|enable", Json::object()),
              (Json{{"rejected", "Failed to enable autostart: the desktop did not allow it"}}));
    EXPECT_EQ(h.value("plugin:autostart|is_enabled", Json::object()), false);
    // A failure is not the same as a refusal: here the portal's own text reaches the page. That
    // allow is still false makes no difference, because the fake looks at failure first.
    portal->failure = "no desktop portal: not there";
    EXPECT_EQ(h.value("plugin:autostart|disable", Json::object()),
              (Json{{"rejected", "Failed to disable autostart: no desktop portal: not there"}}));
    // Four requests for eight calls: enable, disable, the refused enable and the failed disable.
    // The four is_enabled calls added nothing.
    EXPECT_EQ(portal->asked, (std::vector<bool>{true, false, true, false}));
    fs::remove_all(config);
}

// ---- fs: the scope table on a real tree ----

class FsScope : public ::testing::Test {
protected:
    // Builds the tree, then takes each command's scope from the real permission table instead of
    // writing scopes by hand, and registers the routes last. The tree must be complete before the
    // directories are resolved, so that the linked Pictures directory is there to follow. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        char pattern[] = "/tmp/tessalune-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        home = root / "home";
        for (const auto& dir : {home / "Documents", home / ".ssh", home / "Downloads", home / "Videos",
                                root / "elsewhere" / "pictures", root / "data" / "com.tessalune.app",
                                root / "config" / "com.tessalune.app"}) {
            fs::create_directories(dir);
        }
        write(home / "Documents" / "a.txt", "doc");
        write(home / ".ssh" / "id", "secret");
        fs::create_directory(app_data() / "logs");
        write(app_data() / "logs" / "tessalune-desktop.log", "log");
        write(root / "outside.txt", "outside");
        write(root / "elsewhere" / "pictures" / "p.txt", "pic");
        // The name is not valid UTF-8, so JSON text cannot carry it. The tests reach this file
        // through odd-link, whose own name is plain ASCII.
        write(home / "Documents" / "\xff\xfe.txt", "odd");
        // A scope directory that is itself a link to elsewhere.
        fs::create_directory_symlink(root / "elsewhere" / "pictures", home / "Pictures");
        // The two links to .ssh have paths inside Documents but targets outside it. They tell a
        // check on the real location apart from one that merely compares the path's text.
        fs::create_directory_symlink(home / ".ssh", home / "Documents" / "ssh-dir");
        fs::create_symlink(home / ".ssh" / "id", home / "Documents" / "id-link");
        fs::create_symlink(home / "Documents" / "\xff\xfe.txt", home / "Documents" / "odd-link");
        // Lies in the writable data directory and points out of it. A write that followed the link
        // would change outside.txt, and one that replaced the link would remove it; the write test
        // checks for both.
        fs::create_symlink(root / "outside.txt", app_data() / "link-out");

        const bridge::BaseDirectories dirs{
            .app_data = app_data(),
            .app_config = root / "config" / "com.tessalune.app",
            .download = home / "Downloads",
            .picture = home / "Pictures",
            .video = home / "Videos",
            .document = home / "Documents",
            .app_cache = root / "cache" / "com.tessalune.app",
            .private_directories = {},
        };
        const auto real = dirs.resolved();
        const bridge::LocalOrigins origins{"isolation-x", "http://localhost:3000/"};
        // The last three commands are granted here as well, though their scopes allow none of the
        // paths tried later. Permission to call a command and permission for a path are separate
        // steps, and both have to hold.
        for (const auto* command : {"read_file", "write_text_file", "read_text_file", "exists", "mkdir"}) {
            const auto name = std::string("plugin:fs|") + command;
            auto grant =
                bridge::check_permission(name, {"main", "main", "http://localhost:3000/"}, origins, real);
            ASSERT_TRUE(grant) << name;
            scopes[name] = grant->scope;
        }
        services::register_fs_routes(h.router);
    }
    // remove_all deletes a symbolic link itself and does not descend into its target, so the links
    // in the tree need no special order.
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& path, const std::string& text) { testing::write_file(path, text); }
    static std::string read(const fs::path& path) { return testing::read_file(path); }
    fs::path app_data() const { return root / "data" / "com.tessalune.app"; }

    // Calls the command with the scope that SetUp stored for it. The lookup uses operator[], so a
    // command missing from SetUp's list would silently run with a default-constructed scope; add a
    // new command there before testing it through this helper.
    Json run(const std::string& command, Json payload) {
        const auto name = "plugin:fs|" + command;
        return h.value(name, std::move(payload), scopes[name]);
    }
    // read_file answers with an array of byte values, not text: "doc" becomes [100, 111, 99].
    // Going through uint8_t keeps bytes of 0x80 and above positive.
    static Json bytes(std::string_view text) {
        return Json(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    // The refusal repeats the path as the caller wrote it, not the resolved one. The page
    // therefore does not learn where a link leads.
    static Json forbidden(const std::string& path) { return rejected("forbidden path: " + path); }

    fs::path root;
    fs::path home;
    // Keyed by the full command name, such as "plugin:fs|read_file". Tests that need a stricter
    // scope copy an entry and extend the copy.
    std::map<std::string, bridge::PathScope> scopes;
    RouterHarness h;
};

TEST_F(FsScope, ReadFileAllowsOnlyRealLocationsInsideScopeOne) {
    const auto docs = (home / "Documents").string();
    // The scope is judged before the file system's answer is shown. A missing file in Documents
    // reports "No such file", but a missing file in .ssh reports "forbidden", so the page cannot
    // probe what exists outside its scope. Dots are resolved first: "/./a.txt" is read, while
    // "/../.ssh/id" is refused. Relative and empty paths are refused outright.
    const std::vector<std::pair<std::string, Json>> cases{
        {docs + "/a.txt", bytes("doc")},
        {home.string() + "/Pictures/p.txt", bytes("pic")}, // through a linked scope directory
        {(root / "elsewhere" / "pictures" / "p.txt").string(),
         bytes("pic")},                     // the same file by its real path
        {docs + "/odd-link", bytes("odd")}, // a real path that is not UTF-8
        {docs + "/./a.txt", bytes("doc")},
        {docs + "/../.ssh/id", forbidden(docs + "/../.ssh/id")},
        {docs + "/ssh-dir/id", forbidden(docs + "/ssh-dir/id")},
        {docs + "/id-link", forbidden(docs + "/id-link")},
        {home.string() + "/.ssh/id", forbidden(home.string() + "/.ssh/id")},
        {(root / "outside.txt").string(), forbidden((root / "outside.txt").string())},
        {"Documents/a.txt", forbidden("Documents/a.txt")},
        {"", forbidden("")},
        {docs + "/missing.txt",
         rejected("failed to read " + docs + "/missing.txt: No such file or directory (os error 2)")},
        {docs + "/nodir/missing.txt",
         rejected("failed to read " + docs + "/nodir/missing.txt: No such file or directory (os error 2)")},
        {docs, rejected("failed to read " + docs + ": Is a directory (os error 21)")},
        {home.string() + "/.ssh/missing", forbidden(home.string() + "/.ssh/missing")},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run("read_file", {{"path", path}}), expected);
    }
}

TEST_F(FsScope, WriteTextFileReplacesAtomicallyInsideScopeTwoOnly) {
    const auto data = app_data().string();
    EXPECT_EQ(run("write_text_file", {{"path", data + "/new.txt"}, {"contents", "héllo\n"}}), nullptr);
    EXPECT_EQ(read(app_data() / "new.txt"), "héllo\n");

    // An existing file with owner-only access. Replacing a file by a new one would normally give
    // it the default mode, so this checks that the old mode is carried over.
    write(app_data() / "kept-mode", "old");
    ::chmod((app_data() / "kept-mode").c_str(), 0600);
    EXPECT_EQ(run("write_text_file", {{"path", data + "/kept-mode"}, {"contents", "new"}}), nullptr);
    EXPECT_EQ(read(app_data() / "kept-mode"), "new");
    // The mask drops the set-id and sticky bits and leaves the nine access bits, which must equal
    // 0600, read and write for the owner alone.
    EXPECT_EQ(fs::status(app_data() / "kept-mode").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const auto docs = (home / "Documents").string();
    // All rows but the last are stopped by the scope. The last one passes the scope and fails in
    // the write itself, because missing parent directories are not created; its text therefore
    // comes from the system error.
    const std::vector<std::pair<std::string, Json>> refused{
        {docs + "/a.txt", forbidden(docs + "/a.txt")}, // readable, not writable
        {data + "/link-out", forbidden(data + "/link-out")},
        {data + "/../escape.txt", forbidden(data + "/../escape.txt")},
        {data + "/", forbidden(data + "/")},
        // The program's log lies in the data directory and is not the page's to rewrite.
        {data + "/logs/tessalune-desktop.log", forbidden(data + "/logs/tessalune-desktop.log")},
        {data + "/logs/new.log", forbidden(data + "/logs/new.log")},
        {data + "/nodir/x.txt",
         rejected("failed to write " + data + "/nodir/x.txt: No such file or directory (os error 2)")},
    };
    for (const auto& [path, expected] : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run("write_text_file", {{"path", path}, {"contents", "x"}}), expected);
    }
    // A correct error text is not enough, since a write could have happened before it was sent.
    // These checks look at the targets themselves, including the file behind link-out.
    EXPECT_EQ(read(home / "Documents" / "a.txt"), "doc");
    EXPECT_EQ(read(app_data() / "logs" / "tessalune-desktop.log"), "log");
    EXPECT_EQ(read(root / "outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(root / "data" / "escape.txt"));
    // Nothing but the written files and the fixture's link and log: no temporary file stays behind.
    std::set<std::string> names;
    // Directory iteration has no defined order, so the names go into a set before they are
    // compared. The exact comparison also notices if link-out had been removed or replaced under
    // another name.
    for (const auto& entry : fs::directory_iterator(app_data())) {
        names.insert(entry.path().filename());
    }
    EXPECT_EQ(names, (std::set<std::string>{"new.txt", "kept-mode", "link-out", "logs"}));
}

// What the program keeps for the user, by its path and through a link from inside a scope.
TEST_F(FsScope, TheSessionTheCachesAndTheLogAreOutOfReach) {
    // This directory did not exist when SetUp resolved the base directories, so no identity of it
    // can have been recorded. The refusals in this test have to come from the scope's path rules.
    const auto session = app_data() / "website-data";
    fs::create_directories(session / "localstorage");
    write(session / "cookies.sqlite", "cookies");
    write(session / "localstorage" / "http_localhost_3000.localstorage", "storage");
    fs::create_directories(root / "cache" / "com.tessalune.app" / "updates");
    write(root / "cache" / "com.tessalune.app" / "updates" / "t.AppImage", "update");
    // Two ways round the plain path: a link to a single file from the readable Documents
    // directory, and a link to the whole session from the writable data directory.
    fs::create_symlink(session / "cookies.sqlite", home / "Documents" / "cookies-link");
    fs::create_symlink(session, app_data() / "session-link");

    // These files all exist, so a "forbidden" answer here cannot be a disguised missing-file
    // error.
    for (const auto& path : std::vector<fs::path>{
             session / "cookies.sqlite",
             session / "localstorage" / "http_localhost_3000.localstorage",
             home / "Documents" / "cookies-link",
             app_data() / "session-link" / "cookies.sqlite",
             root / "cache" / "com.tessalune.app" / "updates" / "t.AppImage",
             app_data() / "logs" / "tessalune-desktop.log",
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run("read_file", {{"path", path.string()}}), forbidden(path.string()));
    }
    // Covers creating a new file as well as replacing an existing one, both by the direct path and
    // through the linked directory.
    for (const auto& path : std::vector<fs::path>{
             session / "planted.txt",
             session / "cookies.sqlite",
             app_data() / "session-link" / "planted.txt",
             root / "cache" / "com.tessalune.app" / "updates" / "t.AppImage",
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run("write_text_file", {{"path", path.string()}, {"contents", "x"}}),
                  forbidden(path.string()));
    }
    // One check serves both attempts, because session-link/planted.txt would be this same file.
    EXPECT_FALSE(fs::exists(session / "planted.txt"));
    EXPECT_EQ(read(session / "cookies.sqlite"), "cookies");
    EXPECT_EQ(read(root / "cache" / "com.tessalune.app" / "updates" / "t.AppImage"), "update");
}

// The shell's directories and files are its own: the page may fill the directories but never
// create or replace them, never write the shell's files (nor read those but the settings), and
// never reach a name the engine gives its files beside its own.
TEST_F(FsScope, TheShellsDirectoriesAndFilesAreNotThePages) {
    const auto config = root / "config" / "com.tessalune.app";
    // In a fresh home the config directory does not exist until the first save: the page must
    // not make it a file, or no setting could ever be saved.
    fs::remove_all(config);
    // Appending an empty component gives the path a trailing slash, and "/." names the directory
    // itself. The refusal must hold for these spellings too, and both for a directory that is
    // absent (config) and for one that exists (data).
    for (const auto& path : {config, config / "", app_data(), root / "data" / "com.tessalune.app" / "."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run("write_text_file", {{"path", path.string()}, {"contents", "x"}}),
                  forbidden(path.string()));
    }
    EXPECT_FALSE(fs::exists(config));
    EXPECT_TRUE(fs::is_directory(app_data()));

    fs::create_directories(config);
    write(config / "settings.ini", "[proxy]\n");
    write(config / ".window-state.json", "{}");
    write(config / ".autostart-granted", "");
    // When readable is true, the loop makes no claim about reading: two of those three names have
    // no file behind them. The settings file is read separately after the loop.
    struct Case {
        fs::path path;
        bool readable;
    };
    // The .tmp rows follow the pattern dot, file name, dot, sixteen hex digits, ".tmp". For
    // settings.ini that starts with one dot; .window-state.json already has a dot of its own, so
    // its temporary name starts with two. Most rows name files that do not exist, so the name
    // alone has to be enough for a refusal.
    const std::vector<Case> kept{
        {config / "settings.ini", true},
        {config / "settings.ini.corrupt", true},
        {config / ".settings.ini.0123456789abcdef.tmp", true},
        {config / ".window-state.json", false},
        {config / "..window-state.json.0123456789abcdef.tmp", false},
        {config / ".autostart-granted", false},
        {config / "..autostart-granted.0123456789abcdef.tmp", false},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(run("write_text_file", {{"path", c.path.string()}, {"contents", "x"}}),
                  forbidden(c.path.string()));
        if (!c.readable) {
            EXPECT_EQ(run("read_file", {{"path", c.path.string()}}), forbidden(c.path.string()));
        }
    }
    // After the refused writes the settings still hold their first contents, and the page can read
    // them, which shows that this file is closed to writing but not to reading.
    EXPECT_EQ(read(config / "settings.ini"), "[proxy]\n");
    EXPECT_EQ(run("read_file", {{"path", (config / "settings.ini").string()}}), bytes("[proxy]\n"));

    // Every name the engine gives its files, with an SQLite database's journals, in the data
    // directory where the page's own files are: planted there, it could be taken for the
    // session; left there by an old version, it would be the session's.
    fs::create_directories(app_data() / "localstorage");
    write(app_data() / "localstorage" / "http_localhost_3000.localstorage", "old storage");
    write(app_data() / "cookies.sqlite", "old cookies");
    for (const auto name : config::kEngineEntryNames) {
        // For a name N this tries N, N-wal, N-shm and N-journal. Most of these paths do not exist,
        // and reading them must still answer "forbidden" and not "No such file".
        for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
            const auto path = (app_data() / (std::string(name) + suffix)).string();
            SCOPED_TRACE(path);
            EXPECT_EQ(run("write_text_file", {{"path", path}, {"contents", "planted"}}), forbidden(path));
            EXPECT_EQ(run("read_file", {{"path", path}}), forbidden(path));
        }
    }
    // The loop tried the engine's entries themselves. This path lies one level below such an
    // entry, so the rule has to cover a directory's contents as well.
    const auto inner = (app_data() / "localstorage" / "http_localhost_3000.localstorage").string();
    EXPECT_EQ(run("read_file", {{"path", inner}}), forbidden(inner));
    EXPECT_EQ(read(app_data() / "cookies.sqlite"), "old cookies");
    // Names that merely start like the engine's are the page's.
    EXPECT_EQ(run("write_text_file", {{"path", (app_data() / "cookies.txt").string()}, {"contents", "mine"}}),
              nullptr);
    // The same directory that refused the names above accepts this one, so those refusals come
    // from the file names and not from the directory as a whole.
    EXPECT_EQ(
        run("write_text_file", {{"path", (config / "window-state.txt").string()}, {"contents", "mine"}}),
        nullptr);
}

// A case-insensitive file system gives one directory many spellings, as a bind mount does: the
// session and the caches are denied by what they are. The test stands in for such a second
// spelling with the directory itself under a name no pattern denies.
TEST_F(FsScope, ThePrivateDirectoriesAreDeniedByIdentityWhateverTheirSpelling) {
    const auto session = app_data() / "website-data";
    fs::create_directories(session);
    fs::create_directories(root / "cache" / "com.tessalune.app");
    const bridge::BaseDirectories dirs{
        .app_data = app_data(),
        .app_config = root / "config" / "com.tessalune.app",
        .download = {},
        .picture = {},
        .video = {},
        .document = {},
        .app_cache = root / "cache" / "com.tessalune.app",
        .private_directories = {},
    };
    const auto real = dirs.resolved();
    // Both private directories were created just above, and resolving turns them into two
    // identities. The session comes first, and the next check relies on that order.
    ASSERT_EQ(real.private_directories.size(), 2u);
    EXPECT_EQ(real.private_directories[0], identity_of(session.string()));

    const auto other_spelling = app_data() / "Website-Data";
    fs::create_directories(other_spelling);
    write(other_spelling / "cookies.sqlite", "session");
    // Copies, so that the identity added below does not alter the scopes stored in the fixture.
    auto read_scope = scopes["plugin:fs|read_file"];
    auto write_scope = scopes["plugin:fs|write_text_file"];
    // The control case: with the unchanged scope this file can be read. The later refusal can
    // therefore be put down to the added identity alone.
    EXPECT_EQ(
        h.value("plugin:fs|read_file", {{"path", (other_spelling / "cookies.sqlite").string()}}, read_scope),
        bytes("session"));
    const auto identity = identity_of(other_spelling.string());
    // The identity is optional, so this must hold before it is dereferenced for the two scopes.
    ASSERT_TRUE(identity);
    read_scope.denied_directories.push_back(*identity);
    write_scope.denied_directories.push_back(*identity);
    // One file exists and the other does not. The denied identity belongs to the directory above
    // them, so the check has to look at the parents of the requested path, even when its last
    // component is missing.
    for (const auto& path : {other_spelling / "cookies.sqlite", other_spelling / "planted"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(h.value("plugin:fs|read_file", {{"path", path.string()}}, read_scope),
                  forbidden(path.string()));
        EXPECT_EQ(
            h.value("plugin:fs|write_text_file", {{"path", path.string()}, {"contents", "x"}}, write_scope),
            forbidden(path.string()));
    }
    EXPECT_FALSE(fs::exists(other_spelling / "planted"));
}

// These commands hold a grant but no usable path. The first path is the very file that read_file
// may read, so the refusal belongs to the command and not to the location.
TEST_F(FsScope, UnscopedCommandsAreForbiddenForEveryPath) {
    const auto inside = (home / "Documents" / "a.txt").string();
    for (const auto& path : {inside, app_data().string(), std::string("/"), std::string("relative")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run("read_text_file", {{"path", path}}), forbidden(path));
        EXPECT_EQ(run("exists", {{"path", path}}), forbidden(path));
        // With recursive set, a permitted call would create the directory. For "/" the request
        // becomes "//d", and the refusal repeats that spelling unchanged.
        EXPECT_EQ(run("mkdir", {{"path", path + "/d"}, {"recursive", true}}), forbidden(path + "/d"));
    }
    EXPECT_FALSE(fs::exists(app_data() / "d"));
}

// ---- log ----

TEST(LogService, WritesOneEscapedLinePerMessageWithTheWebviewTarget) {
    const std::vector<std::pair<std::string, std::string>> escapes{
        {"plain text", "plain text"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"back\\slash", "back\\\\slash"},
        {"tab\tbell\x07", "tab\\tbell\\x07"},
        {"esc\x1b[31m", "esc\\x1b[31m"},
        {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "nel\\u{85}ls\\u{2028}ps\\u{2029}"},
        // C1 controls: CSI and OSC start terminal sequences like ESC [ and ESC ].
        {"csi\xC2\x9B"
         "31m osc\xC2\x9D"
         "0;t\xC2\x9C pad\xC2\x80",
         "csi\\u{9b}31m osc\\u{9d}0;t\\u{9c} pad\\u{80}"},
        {"\xC2\xA0nbsp\xC2\xA9", "\xC2\xA0nbsp\xC2\xA9"},
        {"ünïcödé", "ünïcödé"},
    };
    for (const auto& [message, expected] : escapes) {
        EXPECT_EQ(logging::escape_message(message), expected) << message;
    }

    testing::LogCapture capture;
    RouterHarness h;
    services::register_log_routes(h.router);
    // The message imitates a complete log entry after a line break. Were the break written as it
    // is, the log would show a second entry with level ERROR that the program never made; escaped,
    // it stays inside the page's WARN line.
    EXPECT_EQ(h.value("plugin:log|log",
                      {{"level", "warn"}, {"message", "a\n[2026-01-01][00:00:00][ERROR][x] forged"}}),
              nullptr);
    // The literal is split because a C++ hex escape takes as many hex digits as follow. Joined,
    // the 2 of "2J" would be read as part of \x9B.
    EXPECT_EQ(h.value("plugin:log|log", {{"level", "info"},
                                         {"message", "clear\xC2\x9B"
                                                     "2J"}}),
              nullptr);
    // A message below the filter is dropped without an error. The page gets the same null answer
    // as for a written one.
    EXPECT_EQ(h.value("plugin:log|log", {{"level", "debug"}, {"message", "below the filter"}}), nullptr);
    EXPECT_EQ(
        h.value("plugin:log|log", {{"level", "fatal"}, {"message", "m"}}),
        rejected(
            "invalid args `level` for command `plugin:log|log`: unknown variant `fatal`, expected one of "
            "`trace`, `debug`, `info`, `warn`, `error`"));
    EXPECT_EQ(h.value("plugin:log|log", {{"level", 3}, {"message", "m"}}),
              rejected("invalid args `level` for command `plugin:log|log`: invalid type: integer `3`, "
                       "expected a string"));
    // Exactly two lines for five calls: the debug message was filtered out, and the two calls with
    // an invalid level were rejected before anything was logged.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"[WARN][webview] a\\n[2026-01-01][00:00:00][ERROR][x] forged",
                                        "[INFO][webview] clear\\u{9b}2J"}));
}

// ---- shell open ----

TEST(ShellOpen, OpensOnlyWellFormedHttpHttpsAndMailtoLinks) {
    const std::vector<std::string> allowed{
        "https://example.com/",
        "http://example.com:8080/a?b#c",
        "HTTPS://Example.com",
        "mailto:a@example.com",
        "https://user@example.com/",
        "https://[::1]:8443/",
        "mailto:a@example.com?subject=attach&body=attachment%3D1",
        "mailto:a@example.com?attached=no",
    };
    for (const auto& url : allowed) {
        EXPECT_EQ(services::check_open_url(url), url);
    }
    const auto scheme = [](std::string url, std::string_view name) {
        return std::pair{url, "refused to open " + url + ": the scheme \"" + std::string(name) +
                                  "\" is not opened; only http, https and mailto links are"};
    };
    const auto malformed = [](std::string url) {
        return std::pair{url, "refused to open " + url + ": not a well-formed URL"};
    };
    const auto attaching = [](std::string url) {
        return std::pair{url, "refused to open " + url + ": a mail link that attaches files is not opened"};
    };
    // The mail rows show how parameter names are compared: after percent-decoding (%61ttach%6Dent
    // is attachment), without regard to case, with ";" separating parameters as "&" does, and even
    // when no value follows. An address is not needed for the refusal either.
    const std::vector<std::pair<std::string, std::string>> refused{
        scheme("file:///etc/passwd", "file"),
        scheme("javascript:alert(1)", "javascript"),
        scheme("tessalune://join/x", "tessalune"),
        scheme("ftp://example.com/", "ftp"),
        scheme("data:text/html,x", "data"),
        malformed("example.com"),
        malformed("https:example.com"),
        malformed("https://"),
        malformed("https:///path"),
        malformed("https://:80/"),
        malformed("https://exa mple.com/"),
        malformed("https://example.com/\n"),
        malformed("mailto:"),
        attaching("mailto:a@example.com?attach=/home/user/.ssh/id_ed25519"),
        attaching("mailto:a@example.com?subject=hi&attachment=file:///etc/passwd"),
        attaching("mailto:?ATTACH=~/.gnupg/secring.gpg"),
        attaching("mailto:a@example.com?subject=hi;attach=x"),
        attaching("mailto:a@example.com?%61ttach%6Dent=x"),
        attaching("mailto:a@example.com?attach"),
        malformed(":x"),
        malformed(""),
    };
    for (const auto& [url, text] : refused) {
        // Comparing with std::unexpected fails for an accepted link as well as for a wrong text,
        // so one check covers both.
        EXPECT_EQ(services::check_open_url(url), std::unexpected(text)) << url;
    }
}

// ---- dialogs and pick_file against a fake desktop ----

// Stands in for the desktop's dialogs, which unit tests cannot show: records what was asked and
// answers at once with what the test set, or drops the answer unanswered.
class FakeFileDialog : public bridge::FileDialog {
public:
    // The callback runs while the mutex is held, so it must not call back into this object, or it
    // would block on the same lock. With drop set, done is destroyed without being called, and the
    // caller has to notice that no answer will come. The options are recorded in either case.
    void open(bridge::OpenDialogOptions options, ChosenFn done) override {
        std::lock_guard lock(mutex);
        opened.push_back(std::move(options));
        if (!drop) {
            done(chosen);
        }
    }
    void save(bridge::SaveDialogOptions options, ChosenFn done) override {
        std::lock_guard lock(mutex);
        saved.push_back(std::move(options));
        done(chosen);
    }
    // One answer serves both kinds of message dialog. Whether confirm means anything to the page
    // is decided by the route that asked.
    void message(bridge::MessageDialogOptions options, ConfirmFn done) override {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(options));
        done(confirm);
    }

    std::mutex mutex;
    // The items handed to both open and save. An empty list stands for a cancelled dialog.
    std::vector<bridge::ChosenItem> chosen;
    bool confirm = true;
    bool drop = false;
    std::vector<bridge::OpenDialogOptions> opened;
    std::vector<bridge::SaveDialogOptions> saved;
    std::vector<bridge::MessageDialogOptions> messages;
};

TEST(ChosenPaths, LocalPathsAndLocalFileUrisBecomeUtf8TextOthersNothing) {
    using bridge::ChosenUri;
    using bridge::LocalPath;
    // Invalid bytes turn into U+FFFD, so the text can differ from the name on disk. The count
    // follows the decoding: a truncated E2 82 gives one mark, the surrogate ED A0 80 gives three.
    // In a URI, the query and fragment are cut off before percent-decoding, so "a%23b?q#f" becomes
    // "a#b". A foreign host, a bad escape or an encoded zero byte yields no path.
    const std::vector<std::pair<bridge::ChosenItem, std::optional<std::string>>> cases{
        {LocalPath{"/home/u/a.txt"}, "/home/u/a.txt"},
        {LocalPath{"/home/u/\xff\xfe.txt"}, "/home/u/\uFFFD\uFFFD.txt"},
        {LocalPath{"/x/\xE2\x82.txt"}, "/x/\uFFFD.txt"},         // a truncated sequence is one replacement
        {LocalPath{"/x/\xED\xA0\x80"}, "/x/\uFFFD\uFFFD\uFFFD"}, // a surrogate is not UTF-8
        {ChosenUri{"file:///home/u/a%20b.txt"}, "/home/u/a b.txt"},
        {ChosenUri{"file://localhost/home/u/x"}, "/home/u/x"},
        {ChosenUri{"FILE://LOCALHOST/x"}, "/x"},
        {ChosenUri{"file:/x"}, "/x"},
        {ChosenUri{"file:///home/u/%FF.txt"}, "/home/u/\uFFFD.txt"},
        {ChosenUri{"file:///a%23b?q#f"}, "/a#b"},
        {ChosenUri{"file://server/share/x"}, std::nullopt},
        {ChosenUri{"file:///a%zz"}, std::nullopt},
        {ChosenUri{"file:///a%00b"}, std::nullopt},
        {ChosenUri{"https://example.com/a.txt"}, std::nullopt},
        {ChosenUri{"sftp://host/a.txt"}, std::nullopt},
    };
    for (const auto& [item, expected] : cases) {
        EXPECT_EQ(bridge::chosen_path_text(item), expected);
    }
}

TEST(PickFile, ShowsTheThreeFiltersAndNeverRejects) {
    auto dialog = std::make_shared<FakeFileDialog>();
    commands::CommandServices services;
    services.file_dialog = dialog;
    testing::BridgeHarness bridge(commands::make_registry(std::move(services)));
    bridge.set_app(std::make_shared<FakeAppHandle>());

    // The fake starts with an empty list, which means cancelled. The expected values are JSON
    // text, so null is the bare word here and paths below carry their own quotes.
    EXPECT_EQ(bridge.ok("pick_file"), "null"); // cancelled
    dialog->chosen = {bridge::LocalPath{"/home/u/\xff.png"}};
    EXPECT_EQ(bridge.ok("pick_file"), "\"/home/u/\uFFFD.png\"");
    dialog->chosen = {bridge::ChosenUri{"file:///home/u/My%20File.pdf"}};
    EXPECT_EQ(bridge.ok("pick_file"), "\"/home/u/My File.pdf\"");
    // A remote file has no local path to give, so the page sees the same null as after a cancel
    // and not an error.
    dialog->chosen = {bridge::ChosenUri{"https://example.com/x.pdf"}};
    EXPECT_EQ(bridge.ok("pick_file"), "null");
    dialog->drop = true; // the dialog went away without an answer
    EXPECT_EQ(bridge.ok("pick_file"), "null");

    std::lock_guard lock(dialog->mutex);
    // Five calls, five dialogs. The unanswered one counts too, because the fake records the
    // options before it looks at drop.
    ASSERT_EQ(dialog->opened.size(), 5u);
    const auto& options = dialog->opened.front();
    EXPECT_EQ(options.title, std::nullopt);
    EXPECT_EQ(options.start_directory, std::nullopt);
    EXPECT_EQ(options.count, bridge::PickCount::One);
    EXPECT_EQ(options.target, bridge::PickTarget::Files);
    ASSERT_EQ(options.filters.size(), 3u);
    EXPECT_EQ(options.filters[0].name, "All Files");
    EXPECT_EQ(options.filters[0].extensions, std::vector<std::string>{"*"});
    EXPECT_EQ(options.filters[1].name, "Images");
    EXPECT_EQ(options.filters[1].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp"}));
    EXPECT_EQ(options.filters[2].name, "Documents");
    EXPECT_EQ(options.filters[2].extensions, (std::vector<std::string>{"pdf", "doc", "docx", "txt"}));
}

// A path reaches the page legitimately only from a dialog; reading it back needs that choice.
TEST(DialogService, WhatTheUserChoosesBecomesReadableAndNothingElse) {
    char pattern[] = "/tmp/tessalune-chosen-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    // Removes the tree when the test is left by any return, including the early one taken by a
    // failed ASSERT.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{root};
    fs::create_directories(root / "album" / "2026");
    // The directories have to exist by now, since opening a stream does not create them. "secret"
    // lies beside album and not in it, which matters for the checks on the chosen directory.
    for (const auto* name : {"a.png", "b.png", "album/2026/c.png", "secret"}) {
        // The temporary stream is destroyed at the end of the statement, which closes the file, so
        // its contents are on hand for the reads that follow.
        std::ofstream(root / name) << name;
    }
    auto dialog = std::make_shared<FakeFileDialog>();
    // The shared record of what the user chose. The dialog routes and the command registry receive
    // the same object; with two separate ones, a choice made through plugin:dialog|open could not
    // be read back through the bridge.
    auto files = std::make_shared<bridge::UserFiles>();
    RouterHarness h;
    services::register_dialog_routes(h.router, dialog, files);
    commands::CommandServices command_services;
    command_services.file_dialog = dialog;
    command_services.user_files = files;
    testing::BridgeHarness bridge(commands::make_registry(std::move(command_services)));
    bridge.set_app(std::make_shared<FakeAppHandle>());
    // Tries to read the path the way the page would and reports just whether the call succeeded.
    // The reason for a refusal is not compared.
    const auto readable = [&](const fs::path& path) {
        return bridge.call("read_dropped_file", Json{{"path", path.string()}}).ok;
    };

    // This choice goes through the pick_file command, the later ones through the dialog routes.
    // Both ways must leave a readable file behind.
    dialog->chosen = {bridge::LocalPath{(root / "a.png").string()}};
    EXPECT_EQ(bridge.ok("pick_file"), Json((root / "a.png").string()).dump());
    // A single-file dialog answers one path; only that one is the user's choice.
    dialog->chosen = {bridge::LocalPath{(root / "b.png").string()},
                      bridge::LocalPath{(root / "secret").string()}};
    EXPECT_EQ(h.value("plugin:dialog|open", Json::object()), (root / "b.png").string());
    // Choosing a directory covers what lies below it at any depth: c.png sits two levels down, in
    // album/2026, and is expected to be readable afterwards.
    dialog->chosen = {bridge::ChosenUri{"file://" + (root / "album").string()}};
    EXPECT_EQ(h.value("plugin:dialog|open", {{"directory", true}}), (root / "album").string());
    // Saving names a file to write, not one the page may read.
    dialog->chosen = {bridge::LocalPath{(root / "secret").string()}};
    EXPECT_EQ(h.value("plugin:dialog|save", Json::object()), (root / "secret").string());

    EXPECT_TRUE(readable(root / "a.png"));
    EXPECT_TRUE(readable(root / "b.png"));
    EXPECT_TRUE(readable(root / "album" / "2026" / "c.png"));
    // This file was offered twice, as the surplus second item of a single-file dialog and as a
    // save target. Neither may open it for reading.
    EXPECT_FALSE(readable(root / "secret"));
    // The text of this path starts inside the chosen album, but it leads to root/secret. The
    // choice must be compared with the real location.
    EXPECT_FALSE(readable(root / "album" / ".." / "secret"));

    // A directory the user chose does not reach past the read scope's deny patterns: choosing
    // the home folder does not hand over the session kept inside it.
    bridge::PathScope scope;
    // The pattern covers the contents of album/2026, which the earlier choice of album had already
    // made readable.
    scope.deny.push_back(root.string() + "/album/2026/**");
    // Set after album was chosen, and still expected to close c.png. The deny patterns therefore
    // apply when a file is read, not when the choice is recorded.
    files->set_read_scope(scope);
    dialog->chosen = {bridge::LocalPath{root.string()}};
    EXPECT_EQ(h.value("plugin:dialog|open", {{"directory", true}}), root.string());
    // Choosing the root opens the file that was refused before, while the denied directory stays
    // closed although it lies inside the same choice.
    EXPECT_TRUE(readable(root / "secret"));
    EXPECT_FALSE(readable(root / "album" / "2026" / "c.png"));
}

TEST(DialogService, PassesOptionsThroughAndShapesAnswers) {
    auto dialog = std::make_shared<FakeFileDialog>();
    RouterHarness h;
    services::register_dialog_routes(h.router, dialog, std::make_shared<bridge::UserFiles>());

    EXPECT_EQ(h.value("plugin:dialog|open", Json::object()), nullptr);
    // The middle item has no local path. A multiple choice leaves it out of the array, giving
    // ["/a", "/b"], with no null in its place; the single-choice calls that follow take the first
    // item, "/a".
    dialog->chosen = {bridge::LocalPath{"/a"}, bridge::ChosenUri{"https://x/"},
                      bridge::ChosenUri{"file:///b"}};
    EXPECT_EQ(h.value("plugin:dialog|open", {{"multiple", true},
                                             {"directory", true},
                                             {"title", "Pick"},
                                             {"defaultPath", "/home"},
                                             {"filters", {{{"name", "T"}, {"extensions", {"txt"}}}}}}),
              Json::array({"/a", "/b"}));
    EXPECT_EQ(h.value("plugin:dialog|open", Json::object()), "/a");
    // The default path is split at its last component: "/tmp/report.txt" opens in /tmp with
    // report.txt proposed. "/" has no last component, so it gives a start directory and no
    // proposed name.
    EXPECT_EQ(h.value("plugin:dialog|save", {{"defaultPath", "/tmp/report.txt"}}), "/a");
    EXPECT_EQ(h.value("plugin:dialog|save", {{"defaultPath", "/"}}), "/a");

    // A plain message answers null although the fake confirmed it, while ask hands the
    // confirmation on as true or false.
    EXPECT_EQ(h.value("plugin:dialog|message", {{"message", "Saved"}, {"kind", "warning"}}), nullptr);
    EXPECT_EQ(h.value("plugin:dialog|ask",
                      {{"message", "Delete?"}, {"okLabel", "Delete"}, {"cancelLabel", "Keep"}}),
              true);
    dialog->confirm = false;
    EXPECT_EQ(h.value("plugin:dialog|ask", {{"message", "Delete?"}}), false);
    // An unknown kind is refused before a dialog appears, as is the missing text below. The count
    // of three recorded messages at the end depends on that.
    EXPECT_EQ(h.value("plugin:dialog|ask", {{"message", "x"}, {"kind", "question"}}),
              rejected("invalid args `kind` for command `plugin:dialog|ask`: unknown variant `question`, "
                       "expected one of "
                       "`info`, `warning`, `error`"));
    EXPECT_EQ(
        h.value("plugin:dialog|message", Json::object()),
        rejected("invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message "
                 "missing required key message"));

    std::lock_guard lock(dialog->mutex);
    ASSERT_EQ(dialog->opened.size(), 3u);
    // The second of three dialogs, the one call that passed options; the calls before and after it
    // had empty payloads.
    const auto& rich = dialog->opened[1];
    EXPECT_EQ(rich.title, "Pick");
    EXPECT_EQ(rich.start_directory, "/home");
    EXPECT_EQ(rich.count, bridge::PickCount::Many);
    EXPECT_EQ(rich.target, bridge::PickTarget::Directory);
    ASSERT_EQ(rich.filters.size(), 1u);
    ASSERT_EQ(dialog->saved.size(), 2u);
    EXPECT_EQ(dialog->saved[0].start_directory, "/tmp");
    EXPECT_EQ(dialog->saved[0].file_name, "report.txt");
    EXPECT_EQ(dialog->saved[1].start_directory, "/");
    EXPECT_EQ(dialog->saved[1].file_name, std::nullopt);
    ASSERT_EQ(dialog->messages.size(), 3u);
    EXPECT_EQ(dialog->messages[0].kind, bridge::MessageKind::Warning);
    EXPECT_EQ(dialog->messages[0].buttons, bridge::MessageButtons::Ok);
    // Custom labels do not change the kind of buttons: ask uses yes and no, and the labels travel
    // beside them.
    EXPECT_EQ(dialog->messages[1].buttons, bridge::MessageButtons::YesNo);
    EXPECT_EQ(dialog->messages[1].ok_label, "Delete");
    EXPECT_EQ(dialog->messages[1].cancel_label, "Keep");
}

// ---- notification and process ----

// Stands in for the session bus's notification service: a fixed capability list, or none.
class FakeNotificationServer : public services::NotificationServer {
public:
    // No list at all means that no service answered. That is different from an empty list, which
    // would be a service without extra capabilities.
    explicit FakeNotificationServer(std::optional<std::vector<std::string>> capabilities)
        : m_capabilities(std::move(capabilities)) {}
    void capabilities(CapabilitiesFn done) override { done(m_capabilities); }

private:
    std::optional<std::vector<std::string>> m_capabilities;
};

TEST(NotificationService, GrantsWhenAServerAnswersAndHandsThePlainBodyToTheNotifier) {
    // Runs with and without markup support and expects identical results. The harness is new in
    // each round, so the count of sent notifications starts again at zero.
    for (const bool markup : {true, false}) {
        RouterHarness h;
        std::vector<std::string> capabilities{"body", "actions"};
        if (markup) {
            capabilities.push_back("body-markup");
        }
        services::register_notification_routes(h.router,
                                               std::make_shared<FakeNotificationServer>(capabilities));
        // Permission follows from a server answering at all. The test never sets a user's
        // decision.
        EXPECT_EQ(h.value("plugin:notification|is_permission_granted", Json::object()), true);
        EXPECT_EQ(h.value("plugin:notification|request_permission", Json::object()), "granted");
        EXPECT_EQ(h.value("plugin:notification|notify", {{"title", "T <b>"}, {"body", "a < b & <i>c</i>"}}),
                  nullptr);
        // The complement of the first call: no body but an icon of its own. The missing body
        // becomes an empty string, and the first call's missing icon becomes the application's.
        EXPECT_EQ(h.value("plugin:notification|notify", {{"title", "T2"}, {"icon", "dialog-information"}}),
                  nullptr);
        const auto sent = h.app->notifications();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].title, "T <b>");
        // Escaping for markup servers is the notifier's, so page and sync bodies get it alike.
        EXPECT_EQ(sent[0].body, "a < b & <i>c</i>");
        EXPECT_EQ(sent[0].icon, "tessalune");
        EXPECT_EQ(sent[1].body, "");
        EXPECT_EQ(sent[1].icon, "dialog-information");
        // Page notifications with the same title replace each other; other titles stand apart.
        EXPECT_EQ(sent[0].tag, "page:T <b>");
        // The tag is "page:" followed by the title, so the page's tags stay apart from tags
        // without that prefix.
        EXPECT_EQ(sent[1].tag, "page:T2");
    }
    // Without a server, asking for permission answers "denied" and is not an error, but sending is
    // rejected, and nothing may reach the notifier.
    RouterHarness none;
    services::register_notification_routes(none.router,
                                           std::make_shared<FakeNotificationServer>(std::nullopt));
    EXPECT_EQ(none.value("plugin:notification|is_permission_granted", Json::object()), false);
    EXPECT_EQ(none.value("plugin:notification|request_permission", Json::object()), "denied");
    EXPECT_EQ(none.value("plugin:notification|notify", {{"title", "T"}}),
              rejected("Notification failed: no notification service on the session bus"));
    EXPECT_TRUE(none.app->notifications().empty());
}

TEST(ProcessService, ExitCarriesSignedCodesAndRestartAsksTheApplication) {
    RouterHarness h;
    services::register_process_routes(h.router);
    // A missing code means 0, recorded below as "exit 0". The fake application notes the request
    // instead of ending the process, so the test can go on.
    EXPECT_EQ(h.value("plugin:process|exit", Json::object()), nullptr);
    EXPECT_EQ(h.value("plugin:process|exit", {{"code", -1}}), nullptr);
    EXPECT_EQ(
        h.value("plugin:process|exit", {{"code", "1"}}),
        rejected(
            "invalid args `code` for command `plugin:process|exit`: invalid type: string \"1\", expected a "
            "32-bit integer"));
    EXPECT_EQ(h.value("plugin:process|restart", Json::object()), nullptr);
    // Three entries for four calls: the code given as the text "1" was rejected and must not have
    // asked the application to exit.
    EXPECT_EQ(h.app->actions(), (std::vector<std::string>{"exit 0", "exit -1", "restart"}));
}

} // namespace
} // namespace tessalune
