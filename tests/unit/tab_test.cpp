#include "tab/crash_guard.hpp"
#include "tab/download_name.hpp"
#include "tab/permission_policy.hpp"
#include "tab/spelling.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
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

TEST_F(UniqueFile, AnExistingFileOrLinkIsNeverReplaced) {
    std::ofstream(m_dir / "report.txt") << "mine";
    // A dangling link with the next name: creating through it would write elsewhere.
    fs::create_symlink(m_dir / "elsewhere", m_dir / "report (1).txt");

    const auto first = create_unique_file(m_dir, "report.txt");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->filename(), "report (2).txt");
    const auto second = create_unique_file(m_dir, "report.txt");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->filename(), "report (3).txt");

    std::ifstream in(m_dir / "report.txt");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "mine");
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
    EXPECT_EQ(fs::file_size(*first), 0u);
}

TEST_F(UniqueFile, DownloadsAtOnceEachGetANameOfTheirOwn) {
    constexpr int kThreads = 8;
    std::vector<std::string> names(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (auto path = create_unique_file(m_dir, "same.bin")) {
                names[i] = path->filename().string();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), kThreads);
}

TEST_F(UniqueFile, AMissingDirectoryIsAnError) {
    const auto created = create_unique_file(m_dir / "missing", "a.txt");
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("os error 2"), std::string::npos) << created.error();
}

TEST(CrashLoopGuard, ReloadsUntilMoreThanThreeEndsFallWithinAMinute) {
    CrashLoopGuard guard;
    const auto t0 = CrashLoopGuard::Clock::time_point{} + std::chrono::hours(1);
    using std::chrono::seconds;
    EXPECT_EQ(guard.record(t0), CrashLoopGuard::Response::Reload);
    EXPECT_EQ(guard.record(t0 + seconds(10)), CrashLoopGuard::Response::Reload);
    EXPECT_EQ(guard.record(t0 + seconds(20)), CrashLoopGuard::Response::Reload);
    // The fourth within a minute stops.
    EXPECT_EQ(guard.record(t0 + seconds(30)), CrashLoopGuard::Response::Stop);
    // Ends older than a minute are forgotten: at 75 s only 20, 30 and 75 remain.
    EXPECT_EQ(guard.record(t0 + seconds(75)), CrashLoopGuard::Response::Reload);
    guard.reset();
    EXPECT_EQ(guard.record(t0 + seconds(76)), CrashLoopGuard::Response::Reload);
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
