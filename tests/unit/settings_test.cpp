/*
 * Tests a settings store against real files in a temporary directory, and the function that trims
 * a notification to what the user lets it show. A fixture supplies the path. Tests put chosen
 * bytes or a directory there, open a store on it, then change values through the store. What
 * reached the disk is checked by reading the raw text or by opening a second store on the same
 * path, so a value held only in memory cannot pass. The last test touches no file and compares
 * trimmed notifications with a table.
 */
#include "settings/notification_content.hpp"
#include "settings/settings_store.hpp"
#include "support/file_io.hpp"
#include "support/log_capture.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessalune {
namespace {

namespace fs = std::filesystem;
using namespace settings;

// Hands a test a path whose parent directories do not exist yet. A test that saves without calling
// write() first therefore also relies on the store creating them.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart. Tests within one process
        // share the name, so they rely on the removal before and after each of them.
        m_dir = fs::temp_directory_path() / ("tessalune-settings-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        m_file = m_dir / "com.tessalune.app" / "settings.ini";
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // The stream is a temporary, so it is flushed and closed when the statement ends, before a
    // store opened on the next line reads the file.
    void write(const std::string& content) const {
        fs::create_directories(m_file.parent_path());
        std::ofstream(m_file, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string, so a comparison with non-empty text
    // also proves that the file exists.
    std::string read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path m_dir;
    fs::path m_file;
};

TEST_F(SettingsFile, EveryValueSurvivesAReopenAndTheFileIsTheUsersAlone) {
    {
        SettingsStore fresh(m_file);
        EXPECT_FALSE(fresh.start_hidden_at_login());
        EXPECT_TRUE(fresh.close_to_tray());
        EXPECT_EQ(fresh.notification_content(), NotificationContent::SenderAndMessage);
        EXPECT_TRUE(fresh.spelling_languages().empty());
        EXPECT_EQ(fresh.proxy(), ProxySetting{});
        EXPECT_EQ(fresh.hardware_acceleration(), HardwareAcceleration::Automatic);
        EXPECT_EQ(fresh.text_size(), 100);
        // Has to stay ahead of the first setter below, which creates the file.
        EXPECT_FALSE(fs::exists(m_file)) << "reading alone writes nothing";

        ASSERT_TRUE(fresh.set_start_hidden_at_login(true));
        ASSERT_TRUE(fresh.set_close_to_tray(false));
        ASSERT_TRUE(fresh.set_notification_content(NotificationContent::SenderOnly));
        ASSERT_TRUE(fresh.set_spelling_languages({"de_DE", "en_GB"}));
        ASSERT_TRUE(fresh.set_proxy({ProxyMode::Manual, ProxyType::Socks5, "proxy.example", 1080}));
        ASSERT_TRUE(fresh.set_hardware_acceleration(HardwareAcceleration::Off));
        ASSERT_TRUE(fresh.set_text_size(150));
    }
    struct stat info {};
    ASSERT_EQ(::stat(m_file.c_str(), &info), 0);
    // The mask drops the file-type bits from st_mode, leaving the permissions: 0600 is read and
    // write for the owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    SettingsStore reopened(m_file);
    EXPECT_TRUE(reopened.start_hidden_at_login());
    EXPECT_FALSE(reopened.close_to_tray());
    EXPECT_EQ(reopened.notification_content(), NotificationContent::SenderOnly);
    EXPECT_EQ(reopened.spelling_languages(), (std::vector<std::string>{"de_DE", "en_GB"}));
    EXPECT_EQ(reopened.proxy(), (ProxySetting{ProxyMode::Manual, ProxyType::Socks5, "proxy.example", 1080}));
    EXPECT_EQ(reopened.hardware_acceleration(), HardwareAcceleration::Off);
    EXPECT_EQ(reopened.text_size(), 150);

    // Back to the locale's languages.
    ASSERT_TRUE(reopened.set_spelling_languages({}));
    // A new store reads the file again, so this shows that the emptied list was saved and not just
    // changed in memory.
    EXPECT_TRUE(SettingsStore(m_file).spelling_languages().empty());
}

TEST_F(SettingsFile, KeysAndGroupsOfOtherVersionsAreKept) {
    write("# chosen by hand\n"
          "[window]\n"
          "close_to_tray=true\n"
          "remember_size=yes\n"
          "\n"
          "[future]\n"
          "colour=teal\n");
    SettingsStore store(m_file);
    ASSERT_TRUE(store.set_close_to_tray(false));
    // The file has no text size yet, so this save has to add a key, while the one before it
    // changes a key already there. Both must leave the foreign lines alone.
    ASSERT_TRUE(store.set_text_size(120));

    const auto text = read(m_file);
    EXPECT_NE(text.find("# chosen by hand"), std::string::npos) << text;
    EXPECT_NE(text.find("remember_size=yes"), std::string::npos) << text;
    // Searching for the header and key together shows that the key still sits directly under its
    // own group.
    EXPECT_NE(text.find("[future]\ncolour=teal"), std::string::npos) << text;
    EXPECT_NE(text.find("close_to_tray=false"), std::string::npos) << text;
}

// Values this version cannot use read as their defaults; the rest of the file still counts.
TEST_F(SettingsFile, ValuesOutOfRangeOrUnknownReadAsTheDefaults) {
    // The valid start_hidden_at_login stands next to an unusable value in the same group, to show
    // that one bad value does not discard its neighbours.
    write("[window]\nclose_to_tray=maybe\nstart_hidden_at_login=true\n"
          "[notifications]\ncontent=everything\n"
          "[network]\nproxy=manual\nproxy_type=http\nproxy_host=\nproxy_port=3128\n"
          "[rendering]\nhardware_acceleration=sometimes\n"
          "[view]\ntext_size=500\n");
    SettingsStore store(m_file);
    EXPECT_TRUE(store.close_to_tray());
    EXPECT_TRUE(store.start_hidden_at_login());
    EXPECT_EQ(store.notification_content(), NotificationContent::SenderAndMessage);
    // A manual proxy without a host stays manual: the desktop's settings may mean no proxy.
    EXPECT_EQ(store.proxy(), (ProxySetting{ProxyMode::Manual, ProxyType::Http, "", 3128}));
    EXPECT_EQ(store.hardware_acceleration(), HardwareAcceleration::Automatic);
    EXPECT_EQ(store.text_size(), 100);

    // Reading and setting treat the range differently: 500 in the file fell back to 100 above,
    // whereas a setter moves the number to the nearest limit, so 79 is saved as 80 and 1000 as
    // 200. The limits themselves pass unchanged.
    for (const auto& [asked, kept] : {std::pair{79, 80}, {80, 80}, {200, 200}, {1000, 200}}) {
        ASSERT_TRUE(store.set_text_size(asked));
        EXPECT_EQ(SettingsStore(m_file).text_size(), kept) << asked;
    }
}

TEST_F(SettingsFile, ACorruptFileIsKeptAsideAndTheDefaultsApply) {
    // Broken in two ways: the group header lacks its closing bracket, and the last two bytes never
    // occur in valid UTF-8.
    const std::string garbage = "[window\nclose_to_tray=false\n\xff\xfe";
    write(garbage);
    // Declared before the store so that it is already capturing when the store meets the file.
    testing::LogCapture log;
    SettingsStore store(m_file);
    EXPECT_TRUE(store.close_to_tray());
    auto aside = m_file;
    // Appends to the file name itself, giving settings.ini.corrupt in the same directory; the /
    // operator would add a path component instead.
    aside += ".corrupt";
    EXPECT_EQ(read(aside), garbage);
    EXPECT_FALSE(fs::exists(m_file));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("[WARN][tessalune_desktop] The settings file " + m_file.string()))
        << lines[0];
    EXPECT_NE(lines[0].find(aside.string()), std::string::npos) << lines[0];

    // The next save starts a new file at the old path and must not disturb the copy set aside.
    ASSERT_TRUE(store.set_text_size(90));
    EXPECT_EQ(SettingsStore(m_file).text_size(), 90);
    EXPECT_EQ(read(aside), garbage);
}

// A file that is there but cannot be read is never replaced by one made of the defaults.
TEST_F(SettingsFile, AFileThatCannotBeReadIsNotWrittenOver) {
    // A directory at the file's path exists but cannot be read as a file. Unlike removed
    // permissions, this also holds when the tests run as root.
    fs::create_directories(m_file);
    testing::LogCapture log;
    SettingsStore store(m_file);
    const auto refused = store.set_close_to_tray(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the settings file " + m_file.string() + " could not be read, so it is not replaced");
    EXPECT_TRUE(fs::is_directory(m_file));
    EXPECT_FALSE(fs::exists(fs::path(m_file) += ".corrupt"));
    // One line, at the start, that says the file stays as it is; the refused save adds none.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    // The reason in parentheses is left out of the comparison; only the text on either side of it
    // is fixed.
    EXPECT_TRUE(lines[0].starts_with("[WARN][tessalune_desktop] The settings file " + m_file.string() +
                                     " could not be read ("))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); the defaults apply and it is left unchanged")) << lines[0];
}

// Changes handed over for later are written off the caller's thread, one after another in the
// order given, each telling its result; the end of the program waits for them.
TEST_F(SettingsFile, ChangesForLaterAreWrittenInOrderOffTheCallersThreadAndTellTheirResult) {
    // With four threads, jobs posted straight to the pool could overlap or finish out of order.
    // The strand runs them one at a time in the order posted, though on varying threads.
    asio::thread_pool pool(4);
    SettingsStore store(m_file);
    const auto strand = asio::make_strand(pool.get_executor());
    store.write_on([strand](std::move_only_function<void()> job) { asio::post(strand, std::move(job)); });
    std::mutex mutex;
    std::vector<int> order;
    bool on_caller = false;
    const auto caller = std::this_thread::get_id();
    // Stays within the accepted 80 to 200, so no value is altered on saving. Both ends are
    // included, which makes the 121 results expected below.
    for (int percent = 80; percent <= 200; ++percent) {
        store.later(
            [percent, &on_caller, caller](SettingsStore& changed) {
                // Once true it stays true, so a single job on the calling thread is enough to fail
                // the check. The plain bool needs no lock because the strand never runs two jobs
                // at once and it is read only after flush().
                on_caller = on_caller || std::this_thread::get_id() == caller;
                return changed.set_text_size(percent);
            },
            [percent, &mutex, &order](const SettingsStore::Result& result) {
                EXPECT_TRUE(result.has_value());
                const std::lock_guard lock(mutex);
                order.push_back(percent);
            });
    }
    // The callbacks refer to locals of this test, so they must have finished before those are read
    // or go out of scope.
    ASSERT_TRUE(store.flush(std::chrono::seconds(30)));
    EXPECT_FALSE(on_caller);
    ASSERT_EQ(order.size(), 121u);
    // The percentages were handed over in rising order, so a sorted list means the results came
    // back in that order.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(SettingsStore(m_file).text_size(), 200);

    // A save that fails says so, with why.
    fs::remove(m_file);
    fs::create_directories(m_file);
    testing::LogCapture log;
    SettingsStore blocked(m_file);
    blocked.write_on([strand](std::move_only_function<void()> job) { asio::post(strand, std::move(job)); });
    std::optional<SettingsStore::Result> failed;
    blocked.later([](SettingsStore& changed) { return changed.set_close_to_tray(false); },
                  [&](const SettingsStore::Result& result) { failed = result; });
    ASSERT_TRUE(blocked.flush(std::chrono::seconds(30)));
    // The outer optional tells whether the callback ran at all, the inner result whether the save
    // worked.
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_NE(failed->error().find("could not be read, so it is not replaced"), std::string::npos);
    // Lets the pool's threads finish before the stores and the log capture are destroyed.
    pool.join();
}

TEST(NotificationContentSetting, WithheldTextIsNotInTheNotification) {
    bridge::Notification raised;
    raised.title = "#general";
    raised.body = "See you at 5";
    // An icon the page chose, such as the sender's picture.
    raised.icon = "avatar-of-bob";
    raised.group = "tessalune-messages";
    raised.tag = "sync:new-messages";
    struct Case {
        NotificationContent content;
        const char* title;
        const char* body;
        const char* icon;
    };
    // Each row withholds more than the one before. With Nothing, the title and icon are replaced
    // as well, since a channel name or a sender's picture would give away what the empty body
    // hides.
    for (const auto& c :
         {Case{NotificationContent::SenderAndMessage, "#general", "See you at 5", "avatar-of-bob"},
          Case{NotificationContent::SenderOnly, "#general", "", "avatar-of-bob"},
          Case{NotificationContent::Nothing, "New message", "", "tessalune"}}) {
        const auto shown = shown_content(raised, c.content);
        EXPECT_EQ(shown.title, c.title) << to_string(c.content);
        EXPECT_EQ(shown.body, c.body) << to_string(c.content);
        EXPECT_EQ(shown.icon, c.icon) << to_string(c.content);
        EXPECT_EQ(shown.group, raised.group);
        EXPECT_EQ(shown.tag, raised.tag) << "a withheld notification still replaces the one before";
    }
}

} // namespace
} // namespace tessalune
