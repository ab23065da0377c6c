// The website data's place on disk: moving what earlier versions stored, and a cookie database
// that cannot be opened, on a real file system.
#include "config/website_data.hpp"
#include "shell/website_data.hpp"
#include "unit/support/files.hpp"
#include "unit/support/log_capture.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sqlite3.h>
#include <string>

namespace tessalune {
namespace {

namespace fs = std::filesystem;

class WebsiteData : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tessalune-website-data-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        from = root / "app";
        to = root / "app" / "website-data";
        fs::create_directories(to);
    }
    void TearDown() override { fs::remove_all(root); }

    static std::set<std::string> names(const fs::path& dir) {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            found.insert(entry.path().filename());
        }
        return found;
    }

    fs::path root;
    fs::path from;
    fs::path to;
};

TEST_F(WebsiteData, TheEnginesEntriesMoveWithTheirJournalsAndThePagesFilesStay) {
    testing::write_file(from / "cookies.sqlite", "db");
    testing::write_file(from / "cookies.sqlite-wal", "wal");
    testing::write_file(from / "cookies.sqlite-shm", "shm");
    fs::create_directories(from / "localstorage");
    testing::write_file(from / "localstorage" / "x.localstorage", "ls");
    testing::write_file(from / "drafts.json", "the page's own");
    fs::create_directories(from / "logs");

    testing::LogCapture log;
    shell::move_website_data(from, to, config::kEngineEntryNames);
    EXPECT_EQ(names(to), (std::set<std::string>{"cookies.sqlite", "cookies.sqlite-wal", "cookies.sqlite-shm",
                                                "localstorage"}));
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite-wal"), "wal");
    EXPECT_EQ(testing::read_file(to / "localstorage" / "x.localstorage"), "ls");
    EXPECT_EQ(names(from), (std::set<std::string>{"drafts.json", "logs", "website-data"}));
    EXPECT_EQ(log.lines().size(), 1u);

    // Nothing left to move: nothing happens, nothing is said.
    log.clear();
    shell::move_website_data(from, to, config::kEngineEntryNames);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(WebsiteData, NothingAtTheTargetIsReplacedAndADatabaseKeepsItsJournals) {
    // The target has its own session: the old database stays with all its files, and so does
    // any entry whose name the target has (the caller then sets them aside).
    testing::write_file(from / "cookies.sqlite", "old db");
    testing::write_file(from / "cookies.sqlite-wal", "old wal");
    testing::write_file(to / "cookies.sqlite", "new db");
    fs::create_directories(from / "localstorage");
    fs::create_directories(to / "localstorage");
    testing::write_file(from / "hsts-storage.sqlite", "hsts");

    testing::LogCapture log;
    shell::move_website_data(from, to, config::kEngineEntryNames);
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite"), "new db");
    EXPECT_FALSE(fs::exists(to / "cookies.sqlite-wal"));
    EXPECT_EQ(testing::read_file(from / "cookies.sqlite-wal"), "old wal");
    EXPECT_TRUE(fs::exists(from / "localstorage"));
    EXPECT_EQ(testing::read_file(to / "hsts-storage.sqlite"), "hsts");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[WARN][tessalune_desktop] Website data left in ")) << lines[0];
}

// The move of old data as a start makes it: once, only into a new session, and nothing of the
// engine's left where the page's files are.
class OldWebsiteData : public WebsiteData {
protected:
    shell::WebsiteDataDirectories directories() const {
        shell::WebsiteDataDirectories made;
        made.app_data = from;
        made.data = to;
        made.cache = root / "cache";
        made.old_data = root / "old";
        made.old_cache = root / "old-cache";
        return made;
    }
    fs::path set_aside() const { return to / "set-aside"; }
};

TEST_F(OldWebsiteData, MovesOnceIntoANewSessionAndNeverTakesInWhatCameLater) {
    testing::write_file(from / "cookies.sqlite", "db");
    testing::write_file(from / "cookies.sqlite-journal", "journal");
    testing::write_file(from / "drafts.json", "the page's own");
    fs::create_directories(root / "old");
    testing::write_file(root / "old" / "hsts-storage.sqlite", "hsts");
    shell::move_old_website_data(directories());
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite"), "db");
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite-journal"), "journal");
    EXPECT_EQ(testing::read_file(to / "hsts-storage.sqlite"), "hsts");
    EXPECT_EQ(names(from), (std::set<std::string>{"drafts.json", "website-data"}));
    EXPECT_FALSE(fs::exists(root / "old"));

    // Names planted beside the page's files afterwards are never taken into the session, and
    // they do not stay where they were either.
    testing::write_file(from / "cookies.sqlite", "planted");
    fs::create_directories(from / "localstorage");
    testing::write_file(from / "localstorage" / "http_localhost_3000.localstorage", "planted");
    testing::LogCapture log;
    shell::move_old_website_data(directories());
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite"), "db");
    EXPECT_FALSE(fs::exists(to / "localstorage"));
    EXPECT_EQ(names(from), (std::set<std::string>{"drafts.json", "website-data"}));
    EXPECT_EQ(testing::read_file(set_aside() / "1" / "cookies.sqlite"), "planted");
    EXPECT_TRUE(fs::exists(set_aside() / "1" / "localstorage" / "http_localhost_3000.localstorage"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[WARN][tessalune_desktop] Old website data in ")) << lines[0];
}

TEST_F(OldWebsiteData, WhatCannotMoveIsSetAsideNeverLeftInThePagesReach) {
    // A session an earlier version made (no record): the old database that conflicts with it
    // goes aside with its journal, apart from what an earlier set-aside holds, and the session
    // stays as it is.
    testing::write_file(to / "cookies.sqlite", "session");
    testing::write_file(from / "cookies.sqlite", "old db");
    testing::write_file(from / "cookies.sqlite-wal", "old wal");
    fs::create_directories(set_aside() / "1");
    testing::write_file(set_aside() / "1" / "cookies.sqlite", "set aside before");
    testing::write_file(from / "notes.txt", "the page's own");
    testing::LogCapture log;
    shell::move_old_website_data(directories());
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite"), "session");
    EXPECT_FALSE(fs::exists(to / "cookies.sqlite-wal"));
    EXPECT_EQ(names(from), (std::set<std::string>{"notes.txt", "website-data"}));
    EXPECT_EQ(testing::read_file(set_aside() / "1" / "cookies.sqlite"), "set aside before");
    EXPECT_EQ(testing::read_file(set_aside() / "2" / "cookies.sqlite"), "old db");
    EXPECT_EQ(testing::read_file(set_aside() / "2" / "cookies.sqlite-wal"), "old wal");
    EXPECT_EQ(fs::status(set_aside() / "2").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(log.lines().size(), 1u);
    // Recorded: the next start does nothing and says nothing.
    log.clear();
    shell::move_old_website_data(directories());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(OldWebsiteData, AMoveCutShortIsFinishedByTheNextStart) {
    testing::write_file(to / ".old-data-move", "moving\n");
    testing::write_file(to / "cookies.sqlite-wal", "wal");
    testing::write_file(from / "cookies.sqlite", "db");
    shell::move_old_website_data(directories());
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite"), "db");
    EXPECT_EQ(testing::read_file(to / ".old-data-move"), "done\n");
    EXPECT_FALSE(fs::exists(set_aside()));
}

TEST_F(WebsiteData, AnInterruptedMoveIsCompletedByTheNext) {
    // Cut short after the journal went and before its database followed.
    testing::write_file(to / "cookies.sqlite-wal", "wal");
    testing::write_file(from / "cookies.sqlite", "db");
    testing::write_file(from / "cookies.sqlite-shm", "shm");
    shell::move_website_data(from, to, config::kEngineEntryNames);
    EXPECT_EQ(names(to),
              (std::set<std::string>{"cookies.sqlite", "cookies.sqlite-wal", "cookies.sqlite-shm"}));
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite"), "db");
}

TEST_F(WebsiteData, AnOldDirectoryMovesWholeAndGoes) {
    const auto old = root / "old";
    fs::create_directories(old / "databases" / "indexeddb");
    testing::write_file(old / "cookies.sqlite", "db");
    testing::write_file(old / "anything", "x");
    shell::move_website_data(old, to);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(names(to), (std::set<std::string>{"cookies.sqlite", "databases", "anything"}));
}

TEST_F(WebsiteData, ACookieDatabaseThatCannotBeOpenedIsSetAside) {
    const auto cookies = to / "cookies.sqlite";
    testing::LogCapture log;
    // No database yet, and a sound one: both left alone.
    shell::set_aside_unusable_cookie_database(cookies);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(cookies.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    shell::set_aside_unusable_cookie_database(cookies);
    EXPECT_TRUE(fs::exists(cookies));
    EXPECT_TRUE(log.lines().empty());

    // What a crash or a full disk can leave: not a database at all.
    const std::string damaged(4096, 'x');
    testing::write_file(cookies, damaged);
    testing::write_file(to / "cookies.sqlite-wal", "wal");
    shell::set_aside_unusable_cookie_database(cookies);
    EXPECT_FALSE(fs::exists(cookies));
    EXPECT_FALSE(fs::exists(to / "cookies.sqlite-wal"));
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite.corrupt"), damaged);
    EXPECT_EQ(testing::read_file(to / "cookies.sqlite.corrupt-wal"), "wal");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot be opened"), std::string::npos) << lines[0];
}

} // namespace
} // namespace tessalune
