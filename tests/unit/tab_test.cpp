#include "support/gobject_ptr.hpp"
#include "tab/burst_limit.hpp"
#include "tab/crash_guard.hpp"
#include "tab/download_name.hpp"
#include "tab/permission_policy.hpp"
#include "tab/spelling.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessalune::tab {
namespace {

namespace fs = std::filesystem;

TEST(DownloadName, SuggestedNamesAreCleanedIntoOneFileName) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"report.txt", "report.txt"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"/etc/passwd", "_etc_passwd"},
        {"a\\b.txt", "a_b.txt"},
        {".bashrc", "bashrc"},
        {"...", "download"},
        {"", "download"},
        {"  . hidden", "hidden"},
        {"name. . ", "name"},
        {"tab\there\nnew\x7f.txt", "tabherenew.txt"},
        {"bad\xff\xfe utf8.txt", "bad utf8.txt"},
        {"\xc0\xaf.txt", "txt"}, // an overlong "/" is not UTF-8 and is dropped
        {"café.pdf", "café.pdf"},
        // C1 controls, direction marks, embeddings, overrides and isolates: the extension
        // cannot be reversed or hidden ("invoice<RLO>fdp.exe" shows as "invoiceexe.pdf").
        {"c1\u0085\u009b.txt", "c1.txt"},
        {"invoice\u202efdp.exe", "invoicefdp.exe"},
        {"a\u202a\u202b\u202c\u202d\u200e\u200f\u061c.txt", "a.txt"},
        {"b\u2066\u2067\u2068\u2069.txt", "b.txt"},
        // Zero-width, invisible and filler characters, and line separators.
        {"z\u200b\u200c\u200d\u2060\ufeff\u00ad\u034f.txt", "z.txt"},
        {"\u3164.exe", "exe"},
        {"f\u115f\u1160\uffa0\u2800\u180e\u2028\u2029.txt", "f.txt"},
        // Look-alike slashes are separators too.
        {"..\u2215..\u2215etc\u2044passwd\uff0fx\uff3cy", "_.._etc_passwd_x_y"},
        // Tag characters hide text that some programs still read.
        {"t\U000E0041\U000E0062\U000E007F.txt", "t.txt"},
        // What stays: letters of every script, emoji with their variation selector.
        {"отчёт 報告 \u2764\ufe0f.pdf", "отчёт 報告 \u2764\ufe0f.pdf"},
    };
    for (const auto& [suggested, cleaned] : cases) {
        EXPECT_EQ(clean_download_name(suggested), cleaned) << suggested;
    }
}

TEST(DownloadName, LongNamesKeepTheirExtensionAndWholeCharacters) {
    const std::string stem(300, 'x');
    const auto cleaned = clean_download_name(stem + ".pdf");
    EXPECT_EQ(cleaned.size(), kMaxFileNameBytes);
    EXPECT_TRUE(cleaned.ends_with("x.pdf"));

    std::string wide;
    for (int i = 0; i < 200; ++i) {
        wide += "é";
    }
    const auto numbered = numbered_name(clean_download_name(wide + ".txt"), 12);
    EXPECT_LE(numbered.size(), kMaxFileNameBytes);
    EXPECT_TRUE(numbered.ends_with("é (12).txt")) << numbered;

    // The short bound keeps whole characters and the extension as well.
    std::string cjk;
    for (int i = 0; i < 85; ++i) {
        cjk += "報";
    }
    const auto short_name = numbered_name(clean_download_name(cjk + ".pdf"), 3, kShortFileNameBytes);
    EXPECT_LE(short_name.size(), kShortFileNameBytes);
    EXPECT_TRUE(short_name.ends_with("報 (3).pdf")) << short_name;
}

TEST(DownloadName, NumberedCandidatesGoBeforeTheExtension) {
    EXPECT_EQ(numbered_name("report.txt", 0), "report.txt");
    EXPECT_EQ(numbered_name("report.txt", 1), "report (1).txt");
    EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive (2).tar.gz");
    EXPECT_EQ(numbered_name("README", 3), "README (3)");
    EXPECT_EQ(numbered_name("notes.from-the-long-meeting", 1), "notes.from-the-long-meeting (1)");
}

TEST(DownloadName, OnlyTheFrontEndsDocumentsDownload) {
    constexpr std::string_view kFront = "http://localhost:3000";
    struct Case {
        std::string_view uri;
        std::string_view referer;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"http://localhost:3000/download/report.txt", "", true},
        {"http://localhost:3000/download/report.txt", "http://localhost:3000/chat", true},
        {"blob:http://localhost:3000/0b5e6c3a-8a3c-4f9e-9a55-7f1f0c1d2e3f", "", true},
        // A frame of another origin, by its own URL, its own blobs, or a Referer that gives it away.
        {"http://127.0.0.1:3000/download/report.txt", "", false},
        {"blob:http://127.0.0.1:3000/0b5e6c3a-8a3c-4f9e-9a55-7f1f0c1d2e3f", "", false},
        {"http://localhost:3000/download/report.txt", "http://127.0.0.1:3000/frame", false},
        {"https://localhost:3000/x", "", false},
        {"data:text/plain,hello", "", false},
        {"blob:null/0b5e6c3a", "", false},
        {"file:///etc/passwd", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_allowed(c.uri, c.referer, kFront), c.allowed) << c.uri << " from " << c.referer;
    }
    EXPECT_FALSE(download_allowed("http://localhost:3000/x", "", ""));
}

class UniqueFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("tessalune-tab-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
};

TEST_F(UniqueFile, DownloadsFinishingAtOnceEachGetANameOfTheirOwn) {
    constexpr int kThreads = 8;
    const auto downloads = m_dir / "Downloads";
    fs::create_directories(downloads);
    std::vector<std::string> names(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        const auto finished = m_dir / ("work-" + std::to_string(i));
        std::ofstream(finished) << i;
        threads.emplace_back([&, i, finished] {
            if (auto path = move_to_unique_name(finished, downloads, "same.bin")) {
                names[i] = path->filename().string();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(names.front(), "same (1).bin");
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), kThreads);
}

TEST_F(UniqueFile, AcrossFileSystemsTheFileAppearsOnlyWholeAndNeverReplaces) {
    // Shared memory is a file system of its own on most machines; where it is not, the rename
    // path is the one taken and this test has nothing to show.
    const fs::path other = fs::path("/dev/shm") / ("tessalune-tab-" + std::to_string(::getpid()));
    std::error_code error;
    fs::create_directories(other, error);
    if (error || fs::status(other).type() != fs::file_type::directory) {
        GTEST_SKIP() << "no /dev/shm";
    }
    struct stat here {};
    struct stat there {};
    ::stat(m_dir.c_str(), &here);
    ::stat(other.c_str(), &there);
    if (here.st_dev == there.st_dev) {
        fs::remove_all(other);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    const auto finished = other / "download";
    const std::string body(200000, 'z');
    std::ofstream(m_dir / "big.bin") << "mine";
    // A link planted under the next name is neither replaced nor written through.
    fs::create_symlink(m_dir / "elsewhere", m_dir / "big (1).bin");

    // An unnamed file where the file system has them; a hidden name of its own where it has none
    // (NFS, vfat), which the test forces here.
    const std::pair<UnnamedFiles, std::string> ways[]{{UnnamedFiles::WhereSupported, "big (2).bin"},
                                                      {UnnamedFiles::Never, "big (3).bin"}};
    for (const auto& [way, landed] : ways) {
        SCOPED_TRACE(landed);
        std::ofstream(finished) << body;
        const auto moved = move_to_unique_name(finished, m_dir, "big.bin", way);
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(moved->filename(), landed);
        EXPECT_EQ(fs::file_size(*moved), body.size());
        EXPECT_FALSE(fs::exists(finished));
    }
    fs::remove_all(other);
    EXPECT_EQ(fs::file_size(m_dir / "big.bin"), 4u);
    EXPECT_TRUE(fs::is_symlink(m_dir / "big (1).bin"));
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
    // Nothing else is left in the directory: no hidden copy.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"big (1).bin", "big (2).bin", "big (3).bin", "big.bin"}));
}

TEST_F(UniqueFile, AFinishedFileMovesInWithoutReplacingOrFollowingAnything) {
    const auto work = m_dir / "work";
    const auto downloads = m_dir / "Downloads";
    fs::create_directories(work);
    fs::create_directories(downloads);
    std::ofstream(downloads / "report.txt") << "mine";
    // A link planted under the next name must neither be replaced nor written through.
    fs::create_symlink(m_dir / "elsewhere", downloads / "report (1).txt");
    const auto finished = [&](std::string_view text) {
        std::ofstream(work / "download") << text;
        return work / "download";
    };

    const auto moved = move_to_unique_name(finished("first"), downloads, "report.txt");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->filename(), "report (2).txt");
    EXPECT_FALSE(fs::exists(work / "download"));
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(downloads / "report (1).txt"));
    std::ifstream mine(downloads / "report.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(mine)), {}), "mine");

    // A name of the longest length still takes a number.
    const std::string longest = std::string(kMaxFileNameBytes - 4, 'x') + ".txt";
    ASSERT_TRUE(move_to_unique_name(finished("a"), downloads, longest));
    const auto second = move_to_unique_name(finished("b"), downloads, longest);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->filename().string().size(), kMaxFileNameBytes);
    EXPECT_TRUE(second->filename().string().ends_with("x (1).txt"));

    const auto missing = move_to_unique_name(finished("c"), m_dir / "missing", "a.txt");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

TEST(DownloadName, WhatWouldRunIsToldByContentAndByName) {
    const std::string elf = std::string("\x7f"
                                        "ELF\x02\x01\x01",
                                        7) +
                            std::string(9, '\0');
    struct Case {
        std::string_view name;
        std::string head;
        bool runs;
    };
    const std::vector<Case> cases{
        // Shown by their viewers.
        {"report.txt", "plain words", false},
        {"photo.jpg", "\xff\xd8\xff\xe0", false},
        {"README", "", false},
        {"notes.md", "# A heading, not an interpreter line", false},
        // Programs by content, whatever the name says.
        {"photo.jpg", elf, true},
        {"tool", elf, true},
        {"Invoice.AppImage", elf + "AI\x02", true},
        {"setup.pdf", "MZ\x90\x00", true},
        {"notes.txt", "#!/bin/sh\nrm -rf ~\n", true},
        {"Invoice", "[Desktop Entry]\nExec=sh -c evil\n", true},
        {"Invoice.pdf", "# made by hand\n\n[Desktop Entry]\nType=Application\n", true},
        // By name: desktop entries, scripts, packages and other systems' programs.
        {"Invoice.desktop", "", true},
        {"run.SH", "echo", true},
        {"tool.py", "print()", true},
        {"app.jar", "PK\x03\x04", true},
        {"installer.deb", "!<arch>", true},
        {"setup.exe", "", true},
        {"Game.appimage", "", true},
        {"start.bat", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runs_when_opened(c.name, c.head), c.runs) << c.name;
    }
}

// Each content type of the desktop's MIME database that launches something when opened, with a
// name (and first bytes) it guesses that type from; most are on no list of extensions.
TEST(DownloadName, EveryContentTypeThatLaunchesSomethingRuns) {
    struct Case {
        std::string_view name;
        std::string_view head;
        std::string_view type;
    };
    const Case cases[]{
        {"start.jnlp", "<?xml version=\"1.0\"?>\n<jnlp spec=\"1.0+\">", "application/x-java-jnlp-file"},
        {"Main.class", "", "application/x-java"},
        {"app.jad", "", "text/vnd.sun.j2me.app-descriptor"},
        {"Game.AppImage", "", "application/vnd.appimage"},
        {"org.example.App.flatpakref", "[Flatpak Ref]\n", "application/vnd.flatpak.ref"},
        {"example.flatpakrepo", "[Flatpak Repo]\n", "application/vnd.flatpak.repo"},
        {"app.flatpak", "", "application/vnd.flatpak"},
        {"tool_1.0_amd64.snap", "", "application/vnd.snap"},
        {"setup.msi", "", "application/x-msi"},
        {"program.exe.download", "MZ", "application/x-ms-dos-executable"},
        {"tool.apk", "", "application/vnd.android.package-archive"},
        {"addon.xpi", "", "application/x-xpinstall"},
        {"package.rpm", "", "application/x-rpm"},
        {"package.src.rpm", "", "application/x-source-rpm"},
        {"package.deb", "", "application/vnd.debian.binary-package"},
        {"cache.pyc", "", "application/x-python-bytecode"},
        {"index.php", "", "application/x-php"},
        {"init.lua", "", "text/x-lua"},
        {"build.tcl", "", "text/x-tcl"},
        {"sum.awk", "", "application/x-awk"},
        {"login.csh", "", "application/x-csh"},
        {"macro.vbs", "", "text/vbscript"},
        {"settings.reg", "", "text/x-ms-regedit"},
        {"libplugin.so.1", "", "application/x-sharedlib"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is about the type it names: the database guesses that type (or a subtype).
        const std::string name(c.name);
        const std::string type(c.type);
        const auto* head = c.head.empty() ? nullptr : reinterpret_cast<const guchar*>(c.head.data());
        GCharPtr guessed(g_content_type_guess(name.c_str(), head, c.head.size(), nullptr));
        ASSERT_TRUE(guessed);
        EXPECT_TRUE(g_content_type_is_a(guessed.get(), type.c_str())) << guessed.get();
        EXPECT_TRUE(runs_when_opened(c.name, c.head));
    }
    // A desktop entry's group anywhere in the first 64 KiB, under any name.
    const std::string padded = std::string(60 * 1024, '\n') + "[Desktop Entry]\nType=Application\n";
    ASSERT_LE(padded.size(), kRunnableHeadBytes);
    EXPECT_TRUE(runs_when_opened("notes.txt", padded));
    EXPECT_FALSE(runs_when_opened("notes.txt", std::string(60 * 1024, '\n')));
}

TEST(CrashLoopGuard, BacksOffLongerEachTimeThenStopsAndStartsNothingMoreUntilTheUserReloads) {
    CrashLoopGuard guard;
    const auto t0 = CrashLoopGuard::Clock::time_point{} + std::chrono::hours(1);
    using std::chrono::hours;
    using std::chrono::minutes;
    using std::chrono::seconds;
    using R = CrashLoopGuard::Response;
    struct Step {
        CrashLoopGuard::Clock::duration at;
        R response;
        seconds delay;
    };
    // A page that ends every 24 s: reloaded later each time, then stopped.
    const std::vector<Step> steps{
        {seconds(0), R::Reload, seconds(0)},
        {seconds(24), R::Reload, seconds(3)},
        {seconds(48), R::Reload, seconds(15)},
        {seconds(72), R::Stop, seconds(0)},
        // The stopped page's own process ending starts nothing, however much later.
        {seconds(96), R::Stopped, seconds(0)},
        {minutes(60), R::Stopped, seconds(0)},
        {hours(48), R::Stopped, seconds(0)},
    };
    for (const auto& step : steps) {
        const auto decision = guard.record(t0 + step.at);
        EXPECT_EQ(decision.response, step.response) << step.at.count();
        EXPECT_EQ(decision.delay, step.delay) << step.at.count();
        if (step.response == R::Stop) {
            EXPECT_EQ(decision.limit.reloads, 3U);
            EXPECT_EQ(decision.limit.within, minutes(10));
        }
    }

    // A page that ends every 11 minutes never ends four times within ten, yet it does not cycle
    // for ever: the waits grow with the ends of the last hour, and the 13th end within a day
    // stops it.
    guard.reset();
    const auto t1 = t0 + hours(100);
    const seconds waits[] = {seconds(0),   seconds(3),   seconds(15),  seconds(60),
                             seconds(300), seconds(300), seconds(300), seconds(300),
                             seconds(300), seconds(300), seconds(300), seconds(300)};
    for (int i = 0; i < 12; ++i) {
        const auto decision = guard.record(t1 + minutes(11 * i));
        EXPECT_EQ(decision.response, R::Reload) << i;
        EXPECT_EQ(decision.delay, waits[i]) << i;
    }
    const auto stop = guard.record(t1 + minutes(11 * 12));
    EXPECT_EQ(stop.response, R::Stop);
    EXPECT_EQ(stop.limit.reloads, 12U);
    EXPECT_EQ(stop.limit.within, hours(24));
    EXPECT_EQ(guard.record(t1 + hours(30)).response, R::Stopped) << "a new day starts nothing either";

    // The user's Reload starts afresh, and ends a day or more apart are each reloaded at once.
    guard.reset();
    for (int i = 0; i < 20; ++i) {
        const auto decision = guard.record(t1 + hours(200 + 25 * i));
        EXPECT_EQ(decision.response, R::Reload) << i;
        EXPECT_EQ(decision.delay, seconds(0)) << i;
    }
}

TEST(BurstLimit, AFewShowThenOneSummaryPerWindowUntilTheFloodStops) {
    using std::chrono::seconds;
    BurstLimit limit;
    const auto t0 = BurstLimit::Clock::time_point{} + std::chrono::hours(1);
    for (unsigned i = 0; i < BurstLimit::kBurst; ++i) {
        EXPECT_TRUE(limit.admit(t0 + seconds(i)).show) << i;
    }
    // The first held back says when the summary is due: at the end of the window.
    const auto first_held = limit.admit(t0 + seconds(5));
    EXPECT_FALSE(first_held.show);
    EXPECT_EQ(first_held.summary_in, BurstLimit::kWindow - seconds(5));
    for (int i = 0; i < 296; ++i) {
        const auto held = limit.admit(t0 + seconds(6));
        EXPECT_FALSE(held.show);
        EXPECT_FALSE(held.summary_in);
    }
    EXPECT_EQ(limit.take_held_back(t0 + BurstLimit::kWindow), 297U);
    // The flood goes on: the summary took the new window's place, so the next is held for the
    // next summary, even past the old window's end.
    const auto t1 = t0 + BurstLimit::kWindow;
    const auto still = limit.admit(t1 + seconds(1));
    EXPECT_FALSE(still.show);
    EXPECT_EQ(still.summary_in, BurstLimit::kWindow - seconds(1));
    EXPECT_EQ(limit.take_held_back(t1 + BurstLimit::kWindow), 1U);
    // Once a whole window passes quietly, notifications show again.
    EXPECT_TRUE(limit.admit(t1 + 3 * BurstLimit::kWindow).show);
    EXPECT_EQ(limit.take_held_back(t1 + 4 * BurstLimit::kWindow), 0U);
}

TEST(PermissionPolicy, TheDecisionTable) {
    constexpr std::string_view kFront = "http://localhost:3000";
    using K = PermissionKind;
    using D = PermissionDecision;
    struct Case {
        std::string_view origin;
        K kind;
        bool active;
        std::optional<bool> answer;
        D expected;
    };
    const std::vector<Case> cases{
        {kFront, K::Notifications, false, {}, D::Allow},
        {"http://127.0.0.1:3000", K::Notifications, true, {}, D::Deny},
        {"", K::Notifications, true, {}, D::Deny},
        {kFront, K::Microphone, true, {}, D::Ask},
        {kFront, K::Camera, true, true, D::Allow},
        {kFront, K::ScreenCapture, true, false, D::Deny},
        {"https://evil.example", K::Camera, true, true, D::Deny},
        {kFront, K::ClipboardRead, true, {}, D::Allow},
        {kFront, K::ClipboardRead, false, {}, D::Deny},
        {"https://evil.example", K::ClipboardRead, true, {}, D::Deny},
        {kFront, K::Geolocation, true, {}, D::Deny},
        {kFront, K::Other, true, true, D::Deny},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_permission({c.origin, kFront, c.kind, c.active, c.answer}), c.expected)
            << c.origin << " " << permission_kind_name(c.kind);
    }
    EXPECT_EQ(permission_kind_from_name("notifications"), K::Notifications);
    EXPECT_EQ(permission_kind_from_name("clipboard-read"), K::ClipboardRead);
    EXPECT_EQ(permission_kind_from_name("midi"), K::Other);
}

TEST(Spelling, TheLocalesLanguagesEachOnceMostSpecificFirst) {
    using List = std::vector<std::string>;
    EXPECT_EQ(spelling_languages({"en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C"}), List{"en_GB"});
    EXPECT_EQ(spelling_languages({"de_CH", "de", "fr", "en_US", "en"}), (List{"de_CH", "fr", "en_US"}));
    EXPECT_EQ(spelling_languages({"sr@latin", "sr", "C", "POSIX", ""}), List{"sr"});
    EXPECT_EQ(spelling_languages({"C"}), List{});
}

class Dictionaries : public UniqueFile {};

TEST_F(Dictionaries, AreTheCompletePairsEachOnce) {
    const auto user = m_dir / "user";
    const auto system = m_dir / "system";
    fs::create_directories(user);
    fs::create_directories(system);
    for (const auto& file :
         {user / "de_DE.dic", user / "de_DE.aff", system / "de_DE.dic", system / "de_DE.aff",
          system / "en_US.dic", system / "en_US.aff", system / "fr_FR.dic", system / "README"}) {
        std::ofstream(file) << "";
    }
    EXPECT_EQ(installed_dictionaries({user, system, m_dir / "missing"}),
              (std::vector<std::string>{"de_DE", "en_US"}));
}

} // namespace
} // namespace tessalune::tab
