/*
 * Runs command bodies through the bridge and pins what the page receives: fixed answers, endpoint
 * addresses, file contents, tray texts and rejections. Tests that need other surroundings hand
 * their own services to make_registry through CommandServices, or give the harness a FakeAppHandle
 * with use_app. Several tests change state of the whole process, such as environment variables,
 * the working directory, MINIMIZE_TO_TRAY or the stream slot. They put it back before they end,
 * because other tests in the same process read it.
 */
#include "commands/tray.hpp"
#include "commands/whip.hpp"
#include "config/build_config.hpp"
#include "config/endpoints.hpp"
#include "settings/settings_store.hpp"
#include "support/bridge_harness.hpp"
#include "support/conditions.hpp"
#include "support/fake_app_handle.hpp"
#include "support/scoped_profile.hpp"
#include "support/utf8.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tessalune {
namespace {

using testing::BridgeHarness;

using testing::ScopedEnv;

struct FixedCase {
    std::string command;
    std::string payload;
    // Chooses between the two harness calls, and so also decides how answer is to be read.
    bool ok;
    std::string answer; // JSON text of the value, or the rejection text
};

class FixedAnswers : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedAnswers, AnswerAsDefined) {
    BridgeHarness bridge;
    const auto& c = GetParam();
    if (c.ok) {
        EXPECT_EQ(bridge.ok(c.command, Json::parse(c.payload)), c.answer);
    } else {
        EXPECT_EQ(bridge.error(c.command, Json::parse(c.payload)), c.answer);
    }
}

const std::string kNoHardware = "Hardware-backed key storage not available on this platform";

// These answers do not depend on their arguments: a seed that is not base64 gets the same hardware
// refusal as other input, not a decoding error. The attestation chain is a JSON string that
// contains the text [], not an array, so the page has to parse it a second time.
INSTANTIATE_TEST_SUITE_P(
    Commands, FixedAnswers,
    ::testing::Values(
        FixedCase{"se_is_available", "{}", true, "false"},
        FixedCase{"se_wrap_seed", R"({"userId":"u","seedB64":"not base64!"})", false, kNoHardware},
        FixedCase{"se_wrap_seed", R"({"userId":"u","seedB64":""})", false, kNoHardware},
        FixedCase{"se_unwrap_seed",
                  R"({"userId":"u","ephemeralPubB64":"a","wrappedSeedB64":"b","nonceB64":"c"})", false,
                  kNoHardware},
        FixedCase{"se_get_attestation_chain", R"({"userId":"anyone"})", true, R"("[]")"},
        FixedCase{"se_get_security_level", R"({"userId":""})", true, "-1"},
        FixedCase{
            "check_device_integrity", "{}", true,
            R"({"platform":"linux","is_compromised":false,"root_indicators":0,"bootloader_unlocked":false,"issues":[]})"},
        FixedCase{"set_secure_screen", R"({"enabled":true})", true, "null"},
        FixedCase{"get_secure_screen", "{}", true, "false"},
        FixedCase{"whip_start", R"({"port":7890})", false,
                  "WHIP feature not enabled. Build with --features whip"},
        FixedCase{"whip_stop", "{}", true, "null"}, FixedCase{"whip_is_running", "{}", true, "false"},
        FixedCase{
            "get_available_servers", R"({"ignored":true})", true,
            R"([{"id":"production","label":"tessalune.app","api_url":"https://tessalune.app","ws_url":"wss://tessalune.app/ws"}])"},
        FixedCase{"is_dev_build", "{}", true, config::kDevBuild ? "true" : "false"}),
    [](const ::testing::TestParamInfo<FixedCase>& param) {
        // GoogleTest wants unique names made of letters, digits and underscores. The index keeps
        // repeated commands apart, as in 1_se_wrap_seed and 2_se_wrap_seed.
        return std::to_string(param.index) + "_" + param.param.command;
    });

TEST(SecureScreen, KeepsNoState) {
    BridgeHarness bridge;
    // Setting succeeds with null yet changes nothing: the read that follows still gives false.
    EXPECT_EQ(bridge.ok("set_secure_screen", Json{{"enabled", true}}), "null");
    EXPECT_EQ(bridge.ok("get_secure_screen"), "false");
}

TEST(Endpoints, CommandsFallBackToTheDevelopmentServerAndReadTheEnvironmentEachTime) {
    BridgeHarness bridge;
    {
        // A null value stands for an unset variable, so the result does not depend on the
        // environment the tests are started from.
        ScopedEnv backend("TESSALUNE_BACKEND_URL", nullptr);
        ScopedEnv ws("TESSALUNE_WS_URL", nullptr);
        EXPECT_EQ(bridge.ok("get_backend_url"), R"("http://localhost:8080")");
        EXPECT_EQ(bridge.ok("get_ws_url"), R"("ws://localhost:8080/ws")");
    }
    {
        // Only one variable set: the other stays at its fallback; values pass unchanged.
        ScopedEnv backend("TESSALUNE_BACKEND_URL", "https://example.test/ ");
        ScopedEnv ws("TESSALUNE_WS_URL", nullptr);
        // The trailing space survives: the value is neither trimmed nor checked as an address.
        EXPECT_EQ(bridge.ok("get_backend_url"), R"("https://example.test/ ")");
        EXPECT_EQ(bridge.ok("get_ws_url"), R"("ws://localhost:8080/ws")");
    }
    {
        ScopedEnv backend("TESSALUNE_BACKEND_URL", "");
        // The byte 0xff makes the value invalid UTF-8, which counts as if the variable were not
        // set.
        ScopedEnv ws("TESSALUNE_WS_URL", "wss://x.test/ws\xff");
        EXPECT_EQ(bridge.ok("get_backend_url"), R"("")");
        EXPECT_EQ(bridge.ok("get_ws_url"), R"("ws://localhost:8080/ws")");
    }
}

TEST(Endpoints, PageResolutionFallsBackToProduction) {
    ScopedEnv backend("TESSALUNE_BACKEND_URL", nullptr);
    // 0xc3 opens a two-byte sequence and 0x28 cannot continue it, so this value is passed over
    // too. The page's addresses then fall back to production, unlike those of the commands above,
    // which fall back to localhost.
    ScopedEnv ws("TESSALUNE_WS_URL", "\xc3\x28");
    EXPECT_EQ(config::page_backend_url(), "https://tessalune.app");
    EXPECT_EQ(config::page_ws_url(), "wss://tessalune.app/ws");
}

TEST(Utf8, ValidationFollowsUnicodeScalarValues) {
    // Covers sequences of one to four bytes.
    for (std::string_view good : {"", "abc", "\u00e9", "\u2014\u2192", "\U0001F600"}) {
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    }
    // In order: a byte UTF-8 never uses, a lead byte without its continuation, an overlong form of
    // the slash, the surrogate U+D800, U+110000 just past the last code point, and a three-byte
    // sequence cut after two.
    for (std::string_view bad :
         {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
        EXPECT_FALSE(is_valid_utf8(bad));
    }
}

class ReadDroppedFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        m_dir = std::filesystem::temp_directory_path() / ("tessalune-read-" + std::to_string(::getpid()));
        // Has to come before the scope is set, since canonical throws for a path that does not
        // exist. The canonical form matters where the temporary directory is itself reached
        // through a link.
        std::filesystem::create_directories(m_dir);
        // The directory stands for the read scope.
        m_files->set_read_scope({{std::filesystem::canonical(m_dir).string() + "/**"}, {}, {}});
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string write(const std::string& name, const std::string& content) {
        auto path = m_dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Static because it is called from a member initializer, before the fixture is fully
    // constructed.
    static std::shared_ptr<const bridge::CommandRegistry> registry(std::shared_ptr<bridge::UserFiles> files) {
        commands::CommandServices services;
        services.user_files = std::move(files);
        return commands::make_registry(std::move(services));
    }

    std::filesystem::path m_dir;
    // Must stay above m_bridge: members are initialized in the order of declaration, and the
    // bridge's registry takes a share of this object. Sharing it is what lets a later remember or
    // set_read_scope affect commands of a bridge that already exists.
    std::shared_ptr<bridge::UserFiles> m_files = std::make_shared<bridge::UserFiles>();
    BridgeHarness m_bridge{registry(m_files)};
};

TEST_F(ReadDroppedFile, ReturnsTheBytes) {
    EXPECT_EQ(m_bridge.ok("read_dropped_file", Json{{"path", write("empty", "")}}), "[]");
    EXPECT_EQ(m_bridge.ok("read_dropped_file", Json{{"path", write("abc", "abc")}}), "[97,98,99]");
    // The explicit length of 3 keeps the leading NUL. Together with the two bytes that are not
    // text it shows that contents are passed as numbers, not decoded.
    EXPECT_EQ(m_bridge.ok("read_dropped_file", Json{{"path", write("bin", std::string("\0\xff\x80", 3))}}),
              "[0,255,128]");
    // Larger than the read buffer's first growth step, and not a multiple of it.
    std::string big(200'001, 'x');
    auto answer = m_bridge.ok("read_dropped_file", Json{{"path", write("big", big)}});
    // The answer is an array with one number per byte, so its element count is the file size.
    EXPECT_EQ(Json::parse(answer).size(), big.size());
}

TEST_F(ReadDroppedFile, RelativePathsResolveAgainstTheWorkingDirectory) {
    write("rel", "hi");
    auto old = std::filesystem::current_path();
    // The working directory belongs to the whole process. The answer is stored first and compared
    // only after the old directory is back.
    std::filesystem::current_path(m_dir);
    auto answer = m_bridge.ok("read_dropped_file", Json{{"path", "rel"}});
    std::filesystem::current_path(old);
    EXPECT_EQ(answer, "[104,105]");
}

TEST_F(ReadDroppedFile, FailuresCarryThePathAsSentAndTheSystemDescription) {
    const auto missing = (m_dir / "does not exist").string();
    EXPECT_EQ(m_bridge.error("read_dropped_file", Json{{"path", missing}}),
              "Failed to read " + missing + ": No such file or directory (os error 2)");
    EXPECT_EQ(m_bridge.error("read_dropped_file", Json{{"path", m_dir.string()}}),
              "Failed to read " + m_dir.string() + ": Is a directory (os error 21)");
    // The literal is a NUL followed by x. A system call would stop at the NUL and open the
    // existing file abc, so the name has to be refused before it gets that far.
    const std::string with_nul = write("abc", "abc") + std::string("\0x", 2);
    EXPECT_EQ(m_bridge.error("read_dropped_file", Json{{"path", with_nul}}),
              "Failed to read " + with_nul + ": file name contained an unexpected NUL byte");
}

TEST_F(ReadDroppedFile, SpecialFilesNeverHangOrExhaustMemory) {
    // A pipe nobody writes to ends at once; one whose writer says "abc" and closes gives that.
    const auto fifo = (m_dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(m_bridge.ok("read_dropped_file", Json{{"path", fifo}}), "[]");
    // A writer that is slow to say "abc": the read waits for it without spinning, then ends
    // with the pipe. The writer end is held from the start (read-write, so opening it never
    // blocks) and written only once the command has opened the pipe too.
    const int held = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    std::thread writer([&] {
        // Counts this process's own descriptors that point to the pipe. One is held by the test,
        // so a second means that the command has opened it.
        const auto opened_twice = [&] {
            int count = 0;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                // A descriptor can close between the listing and this call. The overload with an
                // error code passes over it, where the throwing one would end the process from
                // this thread.
                std::error_code error;
                count += std::filesystem::read_symlink(entry.path(), error) == fifo ? 1 : 0;
            }
            return count >= 2;
        };
        // Waits at most 2000 times 5 ms, about ten seconds, and then writes anyway, so a command
        // that never opens the pipe cannot leave the thread waiting.
        for (int i = 0; i < 2000 && !opened_twice(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The write alone does not end the read. The reader sees the end of the pipe only when
        // this last writing descriptor is closed, which is the next step.
        EXPECT_EQ(::write(held, "abc", 3), 3);
        ::close(held);
    });
    EXPECT_EQ(m_bridge.ok("read_dropped_file", Json{{"path", fifo}}), "[97,98,99]");
    writer.join();
    // A device without an end is refused after a bound instead of growing until the process dies.
    m_files->remember({bridge::LocalPath{"/dev/zero"}}, bridge::PickTarget::Files);
    // The device was remembered as a choice just before; otherwise the refusal would be the
    // permission one and the size bound would not be reached.
    EXPECT_EQ(m_bridge.error("read_dropped_file", Json{{"path", "/dev/zero"}}),
              "Failed to read /dev/zero: File too large (os error 27)");
}

TEST_F(ReadDroppedFile, OnlyWhatTheUserChoseOrTheReadScopeHolds) {
    // Another user directory, outside the scope: nothing in it may be read until it is chosen.
    const auto other = m_dir.parent_path() / ("tessalune-other-" + std::to_string(::getpid()));
    std::filesystem::create_directories(other / "dir" / "sub");
    // TearDown removes only m_dir, so this guard removes the second directory when the test is
    // left, also by an exception.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{other};
    const auto put = [&](const std::filesystem::path& path) {
        std::ofstream(path, std::ios::binary) << "key";
        return path.string();
    };
    const auto secret = put(other / "id_ed25519");
    const auto chosen = put(other / "chosen.txt");
    const auto below = put(other / "dir" / "sub" / "x.txt");
    // The link lies inside the scope but its target does not, and the target decides.
    std::filesystem::create_symlink(secret, m_dir / "link-out");
    // A missing file outside the scope gets this same text, so the answer does not reveal whether
    // a path exists there.
    const auto denied = [](const std::string& path) {
        return "Failed to read " + path + ": Operation not permitted (os error 1)";
    };
    // The last path begins with the scope's directory and leaves it through "..", so comparing the
    // text of the path as sent would let it pass.
    for (const auto& path :
         {secret, chosen, below, (m_dir / "link-out").string(), std::string("/proc/self/environ"),
          std::string("/etc/passwd"), (other / "missing").string(),
          (m_dir / ".." / other.filename() / "chosen.txt").string()}) {
        EXPECT_EQ(m_bridge.error("read_dropped_file", Json{{"path", path}}), denied(path)) << path;
    }

    // What the user picks becomes readable: a file exactly, a directory with all below it.
    m_files->remember({bridge::LocalPath{chosen}}, bridge::PickTarget::Files);
    m_files->remember({bridge::ChosenUri{"file://" + (other / "dir").string()}},
                      bridge::PickTarget::Directory);
    // The bytes 107, 101 and 121 spell "key", the content put writes. The file below lies two
    // levels under the chosen directory, so the permission reaches down the whole tree.
    EXPECT_EQ(m_bridge.ok("read_dropped_file", Json{{"path", chosen}}), "[107,101,121]");
    EXPECT_EQ(m_bridge.ok("read_dropped_file", Json{{"path", below}}), "[107,101,121]");
    // Choosing a file does not open its neighbours: this one lies in the same directory as the
    // chosen one.
    EXPECT_EQ(m_bridge.error("read_dropped_file", Json{{"path", secret}}), denied(secret));

    // The choice is of a location, not a name: a link swapped in at the chosen name leads nowhere.
    std::filesystem::remove(chosen);
    std::filesystem::create_symlink(secret, chosen);
    EXPECT_EQ(m_bridge.error("read_dropped_file", Json{{"path", chosen}}), denied(chosen));
}

TEST_F(ReadDroppedFile, RegularFilesAreBoundedInSize) {
    const auto huge = write("huge", "");
    // 134217729 bytes, one more than 128 MiB, which the command has to refuse.
    std::filesystem::resize_file(huge, (std::uintmax_t{128} << 20) + 1); // sparse: no disk used
    EXPECT_EQ(m_bridge.error("read_dropped_file", Json{{"path", huge}}),
              "Failed to read " + huge + ": File too large (os error 27)");
}

TEST(MinimizeToTray, TheCommandStoresTheProcessWideFlag) {
    BridgeHarness bridge;
    // The flag starts as true. The test leaves it that way, because it is shared by the whole
    // process.
    EXPECT_TRUE(commands::MINIMIZE_TO_TRAY.load());
    EXPECT_EQ(bridge.ok("set_minimize_to_tray", Json{{"enabled", false}}), "null");
    EXPECT_FALSE(commands::MINIMIZE_TO_TRAY.load());
    EXPECT_EQ(bridge.ok("set_minimize_to_tray", Json{{"enabled", true}}), "null");
    EXPECT_TRUE(commands::MINIMIZE_TO_TRAY.load());
    EXPECT_NE(bridge.error("set_minimize_to_tray", Json{{"enabled", "no"}}).find("invalid args `enabled`"),
              std::string::npos);
    // The rejected call stopped at decoding, so the stored value is untouched.
    EXPECT_TRUE(commands::MINIMIZE_TO_TRAY.load());
}

// The page's switch and the Preferences switch are one value, kept across restarts.
TEST(MinimizeToTray, TheCommandKeepsTheValueInTheSettings) {
    // The directory is not created here, so the store has to create it before it can keep the
    // value.
    const auto file = std::filesystem::temp_directory_path() /
                      ("tessalune-close-to-tray-" + std::to_string(::getpid())) / "settings.ini";
    settings::SettingsStore store(file);
    commands::CommandServices services;
    // A plain pointer without ownership: the store is declared before the bridge and therefore
    // outlives it.
    services.settings = &store;
    BridgeHarness bridge(commands::make_registry(std::move(services)));
    EXPECT_EQ(bridge.ok("set_minimize_to_tray", Json{{"enabled", false}}), "null");
    // A fresh store reads the file again, which proves that the value reached the disk and not
    // only the first object.
    EXPECT_FALSE(settings::SettingsStore(file).close_to_tray());
    EXPECT_EQ(bridge.ok("set_minimize_to_tray", Json{{"enabled", true}}), "null");
    EXPECT_TRUE(settings::SettingsStore(file).close_to_tray());
    std::filesystem::remove_all(file.parent_path());
}

TEST(TrayUnread, TextNamesTheCountWithAnEmDashAndSingularForOne) {
    EXPECT_EQ(commands::unread_text(0), "Tessalune");
    EXPECT_EQ(commands::unread_text(1), "Tessalune \u2014 1 unread message");
    EXPECT_EQ(commands::unread_text(2), "Tessalune \u2014 2 unread messages");
    // The largest unsigned 32-bit value, printed in full without a cap or a sign.
    EXPECT_EQ(commands::unread_text(4294967295U), "Tessalune \u2014 4294967295 unread messages");
}

// The tray of a profile says which one it is, with or without unread messages.
TEST(TrayUnread, TextNamesTheProfile) {
    // Needs a name: an unnamed temporary would end with this statement and the profile would be
    // gone before the texts are built.
    const testing::ScopedProfile work("work");
    EXPECT_EQ(commands::unread_text(0), "Tessalune \u2014 work");
    EXPECT_EQ(commands::unread_text(1), "Tessalune \u2014 work \u2014 1 unread message");
    EXPECT_EQ(commands::unread_text(2), "Tessalune \u2014 work \u2014 2 unread messages");
}

TEST(TrayUnread, BothCommandsSetTheTooltipOfTheMainTrayOnly) {
    BridgeHarness bridge;
    auto app = std::make_shared<testing::FakeAppHandle>();
    // Both references are used after the second tray is added, so adding a tray must not move the
    // ones already there.
    auto& main_tray = app->add_tray("main");
    auto& other_tray = app->add_tray("other");
    bridge.use_app(app);
    EXPECT_EQ(bridge.ok("set_badge_count", Json{{"count", 1}}), "null");
    EXPECT_EQ(bridge.ok("set_tray_unread", Json{{"count", 1}}), "null");
    EXPECT_EQ(bridge.ok("set_tray_unread", Json{{"count", 4294967295U}}), "null");
    EXPECT_EQ(bridge.ok("set_badge_count", Json{{"count", 0}}), "null");
    // The two commands are mixed in the calls above and produce the same text for the same count.
    // Setting 1 twice gives two entries, so an unchanged count is still passed on.
    EXPECT_EQ(
        main_tray.tooltips,
        (std::vector<std::string>{"Tessalune \u2014 1 unread message", "Tessalune \u2014 1 unread message",
                                  "Tessalune \u2014 4294967295 unread messages", "Tessalune"}));
    EXPECT_TRUE(other_tray.tooltips.empty());
    // The same counts go to the launcher badge and the tray's attention state, before the answer.
    EXPECT_EQ(app->unread_counts(), (std::vector<std::uint32_t>{1, 1, 4294967295U, 0}));
    // Applied by the synchronous row itself, on the thread that plays the UI thread here.
    EXPECT_EQ(bridge.ui().executed(), 4);
    // Out-of-range counts never reach the tray.
    EXPECT_NE(bridge.error("set_badge_count", Json{{"count", -1}}).find("invalid args `count`"),
              std::string::npos);
    // Still four entries on each side: the negative count failed while decoding and changed
    // nothing.
    EXPECT_EQ(main_tray.tooltips.size(), 4U);
    EXPECT_EQ(app->unread_counts().size(), 4U);
}

TEST(TrayUnread, WithoutATrayOrADesktopTheCommandsStillAnswerNull) {
    BridgeHarness bridge;
    // No app has been set at this point; the calls after it have an app but no tray. Neither case
    // is an error for the page.
    EXPECT_EQ(bridge.ok("set_tray_unread", Json{{"count", 3}}), "null");
    bridge.use_app(std::make_shared<testing::FakeAppHandle>());
    EXPECT_EQ(bridge.ok("set_badge_count", Json{{"count", 3}}), "null");
    EXPECT_EQ(bridge.ok("set_tray_unread", Json{{"count", 3}}), "null");
}

TEST(Whip, APoisonedSlotRefusesStartAndStopAndReadsAsNotRunning) {
    BridgeHarness bridge;
    // The slot is a single object for the whole process, so poisoning it affects the other whip
    // tests until the reset below.
    auto& slot = commands::StreamIngestionSlot::instance();
    slot.poison_for_testing();
    EXPECT_EQ(bridge.error("whip_start"), "poisoned lock: another task failed inside");
    EXPECT_EQ(bridge.error("whip_stop"), "poisoned lock: another task failed inside");
    // Asking for the state does not pass the poisoned lock on as an error, unlike starting and
    // stopping.
    EXPECT_EQ(bridge.ok("whip_is_running"), "false");
    // Argument errors come before the slot is touched.
    EXPECT_NE(bridge.error("whip_start", Json{{"port", -1}}).find("invalid args `port`"), std::string::npos);
    slot.reset_for_testing();
    // Stopping with nothing running succeeds, and does so again the second time.
    EXPECT_EQ(bridge.ok("whip_stop"), "null");
    EXPECT_EQ(bridge.ok("whip_stop"), "null");
}

TEST(UnavailableRows, RejectAfterDecodingTheirArguments) {
    BridgeHarness bridge;
    EXPECT_EQ(bridge.error("pick_file"), "pick_file is not available in this build");
    // A missing count is reported by the decoder, before the body has any say in whether the
    // command can do its work.
    EXPECT_NE(bridge.error("set_tray_unread", Json::object()).find("missing required key count"),
              std::string::npos);
}

} // namespace
} // namespace tessalune
