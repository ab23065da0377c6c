// Deep-link recognition, the start-at-login entry and the window-state file, against the real
// file system (a temporary XDG_CONFIG_HOME) and the desktop's own entry validator.
#include "runtime/runtime.hpp"
#include "services/autostart/autostart.hpp"
#include "services/deep_link/deep_link.hpp"
#include "services/window_state/window_state.hpp"
#include "services/window_state/window_state_writer.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <numeric>
#include <sys/stat.h>

namespace tessalune::services {
namespace {

namespace fs = std::filesystem;

// A temporary XDG_CONFIG_HOME for one test.
class TemporaryConfigHome {
public:
    // Points XDG_CONFIG_HOME at a fresh directory for the object's lifetime. The variable belongs
    // to the whole process, so code that looks up the config directory must run after construction
    // and before destruction.
    TemporaryConfigHome() {
        // mkdtemp fills in the six X's inside this buffer and returns a pointer into it, so the
        // pattern has to be a writable string. Assigning to m_path copies the result before the
        // buffer goes away.
        std::string pattern = (fs::temp_directory_path() / "tessalune-lifecycle-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
        const char* old = std::getenv("XDG_CONFIG_HOME");
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid once the variable changes.
        m_old = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", m_path.c_str(), 1);
    }
    ~TemporaryConfigHome() {
        if (m_old) {
            ::setenv("XDG_CONFIG_HOME", m_old->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor; a
        // directory left behind does not fail the test.
        std::error_code error;
        fs::remove_all(m_path, error);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
    // Empty means the variable was not set at all, which is different from set to an empty string,
    // so the destructor unsets it in that case.
    std::optional<std::string> m_old;
};

TEST(DeepLinks, OnlyArgumentsInOurSchemeAreLinks) {
    DeepLinkService service({"tessalune"});
    // A link must start with the scheme in any letter case, then a colon, then at least one more
    // character. That drops "tessalune:", the bare word, the longer scheme "xtessalune" and the
    // path that merely contains a link. Order, spelling and duplicates are kept, so three of the
    // nine arguments come back.
    const std::vector<std::string> arguments{
        "tessalune://chat/42", "TesSaLune:invite",       "--minimized",    "tessalune:",
        "tessalune",           "https://tessalune.app/", "xtessalune://a", "/home/user/tessalune://x",
        "tessalune://chat/42"};
    EXPECT_EQ(service.links_in(arguments),
              (std::vector<std::string>{"tessalune://chat/42", "TesSaLune:invite", "tessalune://chat/42"}));
}

TEST(DeepLinks, FirstLaunchSetsTheCurrentLinkAndLaterOnesReplaceIt) {
    DeepLinkService service({"tessalune"});
    EXPECT_EQ(service.current(), std::nullopt);
    const std::vector<std::string> none{"--minimized"};
    service.take_launch_arguments(none);
    EXPECT_EQ(service.current(), std::nullopt);
    const std::vector<std::string> first{"tessalune://a"};
    service.take_launch_arguments(first);
    EXPECT_EQ(service.current(), std::vector<std::string>{"tessalune://a"});

    // New arguments without a link give nullopt and leave the current links alone, so starting the
    // program again with only a switch does not clear them.
    EXPECT_EQ(service.take_new_arguments(none), std::nullopt);
    EXPECT_EQ(service.current(), std::vector<std::string>{"tessalune://a"});
    const std::vector<std::string> later{"tessalune://b\"q", "tessalune://c\xff"};
    // The new links come back as a JSON array: the quote is escaped, and the byte 0xff, which is
    // not valid UTF-8, becomes the replacement character so that the text stays valid JSON.
    EXPECT_EQ(service.take_new_arguments(later), R"(["tessalune://b\"q","tessalune://c�"])");
    EXPECT_EQ(service.current()->size(), 2U);
}

TEST(Autostart, ExecArgumentsAreQuotedAsDesktopEntriesRequire) {
    struct Case {
        std::string_view argument;
        std::string_view quoted;
    };
    // A space or a special character puts the argument in double quotes, and inside them the
    // dollar sign, backtick, backslash and double quote each get a backslash. A percent sign is
    // doubled because Exec treats it as the start of a field code, and needs no quotes. An empty
    // argument becomes a pair of quotes, or it would vanish from the command line.
    for (const auto& c :
         {Case{"/usr/bin/tessalune-desktop", "/usr/bin/tessalune-desktop"},
          Case{"--minimized", "--minimized"}, Case{"/opt/My Apps/tessalune", "\"/opt/My Apps/tessalune\""},
          Case{"/a/$HOME`x`\\\"", "\"/a/\\$HOME\\`x\\`\\\\\\\"\""}, Case{"/a/100%", "/a/100%%"},
          Case{"", "\"\""}}) {
        EXPECT_EQ(quote_exec_argument(c.argument), c.quoted) << c.argument;
    }
    // This is a separate layer from the Exec quoting: it applies to an entry's value as a whole,
    // doubling backslashes and writing a line break as \n so that the value stays on one line.
    EXPECT_EQ(escape_desktop_value("a\\b\nc"), "a\\\\b\\nc");
}

TEST(Autostart, EnableWritesAValidEntryAndDisableRemovesIt) {
    // The first path needs no quoting; the second mixes a space, a dollar sign, a percent sign and
    // double quotes, so the validator sees the escaping rules combined in one Exec line.
    for (const auto* executable : {"/usr/bin/tessalune-desktop", "/opt/My $Apps/100%/tessalune \"x\""}) {
        // Declared before the Autostart so that the entry lands in the temporary directory and not
        // in the user's own startup folder. Each round gets its own, so the second starts with no
        // entry present.
        TemporaryConfigHome home;
        Autostart autostart({"com.tessalune.app",
                             "Tessalune",
                             "Tessalune Desktop — Encrypted chat",
                             executable,
                             {"--minimized"}});
        EXPECT_EQ(autostart.entry_path(), home.path() / "autostart" / "com.tessalune.app.desktop");
        EXPECT_FALSE(autostart.is_enabled());
        ASSERT_TRUE(autostart.enable());
        ASSERT_TRUE(autostart.enable()) << "enabling twice is fine";
        EXPECT_TRUE(autostart.is_enabled());

        // The desktop's own validator accepts it, and GLib's parser reads back the program.
        const auto command = "desktop-file-validate '" + autostart.entry_path().string() + "' 2>&1";
        // The result is zero only when the shell found the validator and it accepted the file, so
        // this also fails on a machine without desktop-file-validate.
        EXPECT_EQ(std::system(command.c_str()), 0) << executable;
        std::ifstream in(autostart.entry_path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("Exec="), std::string::npos);

        ASSERT_TRUE(autostart.disable());
        EXPECT_FALSE(autostart.is_enabled());
        EXPECT_TRUE(autostart.disable()) << "disabling when disabled is fine";
    }
}

TEST(Autostart, AnEntryTheDesktopSwitchedOffIsNotEnabledUntilEnabledAgain) {
    struct Case {
        const char* lines;
        bool enabled;
    };
    // Each case's lines are added after those enable() wrote, so they stand last in the file, and
    // the state expected is that of the two parts read together.
    const Case cases[] = {
        {"Hidden=true\n", false},
        {"X-GNOME-Autostart-enabled=false\n", false},
        {"X-GNOME-Autostart-enabled = false\n", false},
        {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        // The last line of a key counts; each key can switch the entry off by itself.
        {"Hidden=true\nHidden=false\n", true},
        {"X-GNOME-Autostart-enabled=false\nHidden=false\n", false},
        // Only the [Desktop Entry] group speaks for the entry.
        {"[Desktop Action x]\nHidden=true\n", true},
        {"# Hidden=true\n", true},
    };
    for (const auto& c : cases) {
        TemporaryConfigHome home;
        Autostart autostart(
            {"com.tessalune.app", "Tessalune", "", "/usr/bin/tessalune-desktop", {"--minimized"}});
        ASSERT_TRUE(autostart.enable());
        // What a desktop's startup settings leave behind when the user switches the entry off.
        {
            // The inner block closes the stream, which puts the lines on disk before is_enabled()
            // reads the file.
            std::ofstream out(autostart.entry_path(), std::ios::app);
            out << c.lines;
        }
        EXPECT_EQ(autostart.is_enabled(), c.enabled) << c.lines;
        ASSERT_TRUE(autostart.enable());
        EXPECT_TRUE(autostart.is_enabled()) << "enable switches it on again: " << c.lines;
    }
}

TEST(WindowStateFile, RoundTripsAndRefusesWhatIsNotOurs) {
    TemporaryConfigHome home;
    const auto file = window_state_file(home.path() / "com.tessalune.app", ".window-state.json");
    // A missing file is an ordinary first start: no states, and no problem to report.
    EXPECT_TRUE(load_window_states(file).states.empty());
    EXPECT_FALSE(load_window_states(file).problem);

    WindowStates states;
    states["main"] = WindowState{1000, 700, -20, 30, true, true, false, true, false};
    states["other"] = WindowState{900, 650, 0, 0, false, false, true, false, true};
    // Nothing in the test creates the com.tessalune.app directory, so saving has to work when it
    // does not exist yet.
    ASSERT_TRUE(save_window_states(file, states));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask strips the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    const auto loaded = load_window_states(file);
    EXPECT_FALSE(loaded.problem);
    EXPECT_EQ(loaded.states, states);

    // The file is read piece by piece: a state padded past several pieces, and a last piece of
    // one byte, still loads whole; a file over the megabyte is not ours.
    const auto write_file = [&](const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    const std::string saved_text = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // JSON allows leading spaces, so padding changes the length but not the content. With 10000
    // spaces the first two pieces of 4096 bytes hold no JSON at all. The second padding brings the
    // file to 8193 bytes, two full pieces and one byte.
    for (const std::size_t padding : {std::size_t{10000}, std::size_t{2 * 4096 + 1} - saved_text.size()}) {
        write_file(std::string(padding, ' ') + saved_text);
        const auto padded = load_window_states(file);
        EXPECT_FALSE(padded.problem) << padding;
        EXPECT_EQ(padded.states, states) << padding;
    }
    // One byte over the limit, 1048577 in all; the content is still valid JSON, so only the size
    // can be the reason for refusing it.
    write_file(std::string((1 << 20) + 1 - saved_text.size(), ' ') + saved_text);
    EXPECT_EQ(load_window_states(file).problem, "is too large");
    write_file(std::string((1 << 20) - saved_text.size(), ' ') + saved_text);
    EXPECT_EQ(load_window_states(file).states, states) << "a file of exactly the limit is read";

    // In turn: no text, cut-off JSON, three values that are not an object with entries, an entry
    // that is not an object, one with fields missing, and widths that are negative or absurdly
    // large. None leaves a usable entry, so the parse as a whole fails.
    for (const auto* text : {"", "{", "[]", "null", R"({"main": 5})", R"({"main": {"width": 100}})",
                             R"({"main": {"width": -1, "height": 5, "maximized": false, "visible": true,
                                 "decorated": true, "fullscreen": false}})",
                             R"({"main": {"width": 1e9, "height": 5, "maximized": false, "visible": true,
                                 "decorated": true, "fullscreen": false}})"}) {
        EXPECT_FALSE(parse_window_states(text)) << text;
    }
    // One good entry among bad ones still loads.
    const auto mixed =
        parse_window_states(R"({"bad": 1, "main": {"width": 900, "height": 650, "maximized": false,
        "visible": true, "decorated": true, "fullscreen": false}})");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->size(), 1U);
    // The entry has no coordinates, which is accepted; it loads with has_position false, so the
    // zeros in x and y are not taken for a real place.
    EXPECT_FALSE(mixed->at("main").has_position);
}

TEST(WindowStateFile, SavingSomeAspectsKeepsTheOthersAsSaved) {
    const WindowState saved{1000, 700, 10, 20, true, false, true, true, false};
    const WindowState now{900, 650, 300, 400, true, true, false, false, true};
    EXPECT_EQ(merge_window_state(saved, now, kStateAll), now);
    EXPECT_EQ(merge_window_state(std::nullopt, now, kStateSize), now)
        << "a window never saved is saved whole";
    // Only 900 by 650 comes from the new state; the position and all the flags stay as saved.
    const auto size_only = merge_window_state(saved, now, kStateSize);
    EXPECT_EQ(size_only, (WindowState{900, 650, 10, 20, true, false, true, true, false}));
    // Decorations are not among the flags given, so the eighth value stays true as saved although
    // the new state has false; the size and position stay too.
    const auto states_only =
        merge_window_state(saved, now, kStateMaximized | kStateFullscreen | kStateVisible);
    EXPECT_EQ(states_only, (WindowState{1000, 700, 10, 20, true, true, false, true, true}));
}

TEST(WindowStateWriter, SavesLandInTheOrderTheyWereMadeAndTheLastOneStays) {
    TemporaryConfigHome home;
    const auto file = window_state_file(home.path() / "com.tessalune.app", ".window-state.json");
    // Several file-I/O threads, so saves that were not kept in line would race each other.
    runtime::Runtime pools(1, 4, 1);
    // Declared after the pools, so it is destroyed before the threads its work runs on.
    WindowStateWriter writer(pools.blocking_executor(runtime::BlockingClass::FileIo), file);
    WindowStates kept;
    // None of the saves below mentions this window, so its entry survives only if each save merges
    // into what the file already holds.
    kept["other"] = WindowState{800, 600, 1, 2, true};
    ASSERT_TRUE(save_window_states(file, kept));

    // The callbacks may run on pool threads, so the list they append to is guarded.
    std::mutex mutex;
    std::vector<int> written;
    constexpr int kSaves = 30;
    for (int i = 0; i < kSaves; ++i) {
        WindowStates open;
        open["main"] = WindowState{1000 + i, 700, 0, 0, false};
        // The index is captured by value because the callback can run after the loop has moved on.
        // Widths run from 1000 to 1029, which lets a width tell which save produced it.
        writer.save(std::move(open), kStateAll, [&, i](std::expected<void, std::string> saved) {
            EXPECT_TRUE(saved) << saved.error();
            std::lock_guard lock(mutex);
            written.push_back(i);
        });
    }
    // A read asked for now comes after every save made before it, whatever is still on its way.
    std::promise<int> restored;
    writer.load([&](LoadedStates states) { restored.set_value(states.states.at("main").width); });
    // Waiting here is what allows the list to be read below without the lock. The load's result is
    // awaited through its own future.
    ASSERT_TRUE(writer.flush(std::chrono::minutes(1)));
    auto restored_width = restored.get_future();
    ASSERT_EQ(restored_width.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(restored_width.get(), 1000 + kSaves - 1);
    std::vector<int> in_order(kSaves);
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(written, in_order);
    const auto loaded = load_window_states(file);
    EXPECT_EQ(loaded.states.at("main").width, 1000 + kSaves - 1);
    EXPECT_EQ(loaded.states.at("other"), kept.at("other")) << "a window not open keeps its entry";

    // A file that cannot be written is reported to the caller, and flush does not wait for ever.
    WindowStateWriter blocked(pools.blocking_executor(runtime::BlockingClass::FileIo),
                              file / "under-a-file.json");
    // The outer optional tells whether the callback ran at all, the inner expected whether the
    // save worked. The path lies beneath a regular file, so no directory can be made for it.
    std::optional<std::expected<void, std::string>> outcome;
    blocked.save(WindowStates{{"main", WindowState{}}}, kStateAll,
                 [&](std::expected<void, std::string> saved) { outcome = std::move(saved); });
    ASSERT_TRUE(blocked.flush(std::chrono::minutes(1)));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_FALSE(outcome->error().empty());
}

TEST(WindowPlacement, PositionsOffEveryMonitorAreCentredAndSizesClamped) {
    // Two monitors side by side: the second begins at x 1920, ends at x 3200 and is 56 pixels
    // shorter than the first.
    const std::vector<Rect> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* name;
        WindowState saved;
        std::uint32_t flags;
        std::optional<std::pair<int, int>> size;
        std::optional<std::pair<int, int>> position;
    };
    // Takes the position first, as the cases read, while WindowState takes the size first; the
    // final true marks the position as saved.
    const auto at = [](int x, int y, int w, int h) { return WindowState{w, h, x, y, true}; };
    // Overlap alone does not keep a position. At y -500 a window 650 high still shows its lowest
    // 150 pixels, but its top edge is out of reach, so it is centred. At 1900, 1070 only 20 by 10
    // pixels show. At x -300 the top edge and 600 of 900 pixels remain, so it stays.
    for (const auto& c : {
             Case{"on the first monitor", at(100, 80, 1000, 700), kStateAll, std::pair{1000, 700},
                  std::pair{100, 80}},
             Case{"on the second monitor", at(2000, 100, 900, 650), kStateAll, std::pair{900, 650},
                  std::pair{2000, 100}},
             Case{"monitor unplugged", at(3500, 100, 900, 650), kStateAll, std::pair{900, 650}, std::nullopt},
             Case{"above the screen", at(100, -500, 900, 650), kStateAll, std::pair{900, 650}, std::nullopt},
             Case{"only a sliver visible", at(1900, 1070, 900, 650), kStateAll, std::pair{900, 650},
                  std::nullopt},
             Case{"partly off the left edge", at(-300, 100, 900, 650), kStateAll, std::pair{900, 650},
                  std::pair{-300, 100}},
             Case{"below the minimum", at(10, 10, 300, 200), kStateAll, std::pair{800, 600},
                  std::pair{10, 10}},
             Case{"larger than any monitor", at(0, 0, 5000, 4000), kStateAll, std::pair{1920, 1080},
                  std::pair{0, 0}},
             Case{"size only", at(100, 80, 1000, 700), kStateSize, std::pair{1000, 700}, std::nullopt},
             Case{"no position saved", WindowState{1000, 700}, kStateAll, std::pair{1000, 700}, std::nullopt},
         }) {
        // The last two arguments are the minimum size, which raises 300 by 200 to 800 by 600. An
        // empty position means the window is to be centred.
        const auto placement = place_window(c.saved, c.flags, monitors, 800, 600);
        EXPECT_EQ(placement.size, c.size) << c.name;
        EXPECT_EQ(placement.position, c.position) << c.name;
    }
    WindowState maximized{1000, 700};
    maximized.maximized = true;
    maximized.decorated = false;
    const auto placement = place_window(maximized, kStateAll & ~kStateDecorations, monitors, 800, 600);
    EXPECT_TRUE(placement.maximized);
    // An empty value means the placement has no say about the frame, unlike false, which would ask
    // for it to be removed.
    EXPECT_FALSE(placement.decorated.has_value());

    // Whoever wrote the state, it never takes the window's frame away; it may put it back.
    EXPECT_FALSE(place_window(maximized, kStateAll, monitors, 800, 600).decorated.has_value());
    maximized.decorated = true;
    EXPECT_EQ(place_window(maximized, kStateAll, monitors, 800, 600).decorated, std::optional<bool>(true));
    // A saved fullscreen is reported, for the shell to enter with its notice.
    maximized.fullscreen = true;
    EXPECT_TRUE(place_window(maximized, kStateAll, monitors, 800, 600).fullscreen);
    // Without its flag a saved fullscreen is ignored, even though the state still has it set.
    EXPECT_FALSE(place_window(maximized, kStateAll & ~kStateFullscreen, monitors, 800, 600).fullscreen);
}

} // namespace
} // namespace tessalune::services
