/*
 * Exercises the start-up measures for the window size, the environment, the colour scheme and
 * rendering, together with the scripts handed to the page. The code under test is driven through
 * fake windows, injected probes, a fake busctl and temporary directories, so the outcome does not
 * hang on the machine's own desktop. Several tests judge a function by its log as well as its
 * result: a LogCapture is opened first, the function runs, and the captured lines must match
 * exactly and in order. Tests that change the environment or the file system put it back before
 * they end.
 */
#include "config/page_scripts.hpp"
#include "hardening/colour_scheme.hpp"
#include "hardening/environment.hpp"
#include "hardening/letterbox.hpp"
#include "hardening/rendering.hpp"
#include "support/log_capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <unistd.h>

namespace tessalune {
namespace {

using hardening::Size;
using testing::LogCapture;
using Lines = std::vector<std::string>;

// Captured lines carry the level, this target and the message with no space between level and
// target; info and warn rebuild that form.
const std::string kHardening = "[tessalune_desktop::platform_hardening] ";

std::string info(const std::string& message) {
    return "[INFO]" + kHardening + message;
}
std::string warn(const std::string& message) {
    return "[WARN]" + kHardening + message;
}

// Reports a fixed size and scale and records what letterbox asks for. An untouched requested stays
// empty, which tells "no resize" apart from a request for 0x0. An empty size plays a window that
// cannot give one.
class FakeWindow : public hardening::LetterboxWindow {
public:
    FakeWindow(std::optional<Size> size, unsigned scale) : m_size(size), m_scale(scale) {}
    std::optional<Size> inner_physical_size() override { return m_size; }
    unsigned scale_factor() override { return m_scale; }
    void set_logical_size(Size logical) override { requested = logical; }
    std::optional<Size> requested;

private:
    std::optional<Size> m_size;
    unsigned m_scale;
};

// The physical size is in device pixels, the requested one in logical pixels, which is why the two
// differ when the scale is not 1.
struct LetterboxCase {
    std::optional<Size> physical;
    unsigned scale;
    std::optional<Size> requested;
    Lines lines;
};

TEST(Letterbox, SnapsThePhysicalSizeDownToTheGrid) {
    // Width drops to a multiple of 100 and height to a multiple of 50, in physical pixels, and the
    // result is then divided by the scale. For 1366x768 at scale 2 that is 1300x750, requested as
    // 650x375, while the log keeps the physical numbers. A size already on the grid, such as
    // 1200x700, causes neither a request nor a log line, and 99x49 goes down to 0x0.
    const LetterboxCase cases[] = {
        {Size{1280, 800}, 1, Size{1200, 800}, {info("Letterboxing: snapped 1280x800 \u2192 1200x800")}},
        {Size{1200, 700}, 1, std::nullopt, {}},
        {Size{2400, 1600}, 2, std::nullopt, {}},
        {Size{1366, 768}, 1, Size{1300, 750}, {info("Letterboxing: snapped 1366x768 \u2192 1300x750")}},
        {Size{99, 49}, 1, Size{0, 0}, {info("Letterboxing: snapped 99x49 \u2192 0x0")}},
        {Size{1366, 768}, 2, Size{650, 375}, {info("Letterboxing: snapped 1366x768 \u2192 1300x750")}},
        {Size{2732, 1536}, 2, Size{1350, 750}, {info("Letterboxing: snapped 2732x1536 \u2192 2700x1500")}},
        {std::nullopt, 1, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps lines of earlier cases out of the comparison.
        LogCapture log;
        FakeWindow window(c.physical, c.scale);
        hardening::letterbox(window);
        EXPECT_EQ(window.requested, c.requested);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

// Runs both groups with the given variables present and the Flatpak marker in the given state.
Lines environment_lines(std::set<std::string> present, const std::filesystem::path& flatpak_info) {
    LogCapture log;
    hardening::EnvironmentProbe probe;
    // The set is captured by copy, so the probe does not depend on the parameter, and the real
    // environment is not consulted.
    probe.variable_present = [present](const char* name) { return present.contains(name); };
    probe.flatpak_info = flatpak_info;
    // The platform lines come before the sandbox lines in the expected lists because of this order
    // of calls.
    hardening::log_platform_info(probe);
    hardening::log_sandbox_checks(probe);
    return log.lines();
}

class EnvironmentChecks : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        m_root = std::filesystem::temp_directory_path() / ("tessalune-env-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_root);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test looks at it.
        std::ofstream(m_root / "flatpak-info") << "[Application]\n";
        std::filesystem::create_symlink(m_root / "flatpak-info", m_root / "link");
        // A symbolic link may be made without its target; "gone" is not created, so this link
        // leads nowhere.
        std::filesystem::create_symlink(m_root / "gone", m_root / "dangling");
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    std::filesystem::path m_root;
};

TEST_F(EnvironmentChecks, LogTheDisplayServerAndSandboxes) {
    const auto x11 =
        warn("Display server: X11 \u2014 WARNING: X11 has no input isolation. Any application can keylog. "
             "Consider switching to Wayland.");
    const auto wayland = info("Display server: Wayland (good \u2014 input isolation supported)");
    const auto headless = info("Display server: headless / unknown");
    const auto platform = info("Platform: Linux");
    const auto absent = m_root / "absent";
    struct Case {
        std::set<std::string> present;
        std::filesystem::path flatpak;
        Lines lines;
    };
    // With both display variables present Wayland wins. The Flatpak and Snap checks are
    // independent, so both can report, and their "detected" lines come before the "Running inside"
    // lines.
    const Case cases[] = {
        {{}, absent, {platform, headless}},
        {{"DISPLAY"}, absent, {platform, x11}},
        {{"WAYLAND_DISPLAY", "DISPLAY"}, absent, {platform, wayland}},
        {{"WEBKIT_DISABLE_COMPOSITING_MODE"},
         absent,
         {platform, headless, warn("GPU compositing disabled \u2014 performance may be degraded")}},
        {{"WAYLAND_DISPLAY", "SNAP"},
         m_root / "flatpak-info",
         {platform, wayland, info("Sandbox: Flatpak detected"), info("Sandbox: Snap detected"),
          info("Running inside Flatpak sandbox \u2014 portal permissions apply"),
          info("Running inside Snap sandbox")}},
        // The marker is read through links; a dangling link counts as absent.
        {{},
         m_root / "link",
         {platform, headless, info("Sandbox: Flatpak detected"),
          info("Running inside Flatpak sandbox \u2014 portal permissions apply")}},
        {{}, m_root / "dangling", {platform, headless}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(environment_lines(c.present, c.flatpak), c.lines);
    }
}

TEST(EnvironmentProbe, VariablesArePresentWhenSetAndValidUnicodeWhateverTheValue) {
    const auto probe = hardening::EnvironmentProbe::system();
    ::setenv("TESSALUNE_TEST_PRESENT", "", 1);
    // Presence is what counts, not content: an empty value and "0" are both present.
    EXPECT_TRUE(probe.variable_present("TESSALUNE_TEST_PRESENT"));
    ::setenv("TESSALUNE_TEST_PRESENT", "0", 1);
    EXPECT_TRUE(probe.variable_present("TESSALUNE_TEST_PRESENT"));
    ::setenv("TESSALUNE_TEST_PRESENT", "\xff", 1);
    // The lone byte 0xff is not valid UTF-8, so the variable counts as absent although it is set.
    EXPECT_FALSE(probe.variable_present("TESSALUNE_TEST_PRESENT"));
    ::unsetenv("TESSALUNE_TEST_PRESENT");
    EXPECT_FALSE(probe.variable_present("TESSALUNE_TEST_PRESENT"));
}

// A directory with a fake busctl first in PATH.
class ColourScheme : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("tessalune-busctl-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        // The value is copied into a string before PATH changes, because the pointer from getenv
        // may not survive a later setenv. The old path also stays behind the new directory, so the
        // fake script still finds tools such as cat and sleep.
        m_old_path = std::getenv("PATH");
        ::setenv("PATH", (m_dir.string() + ":" + m_old_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", m_old_path.c_str(), 1);
        std::filesystem::remove_all(m_dir);
    }
    // Writes the body as an executable shell script, replacing the one from an earlier case. The
    // stream must be closed before the script is started, which the temporary takes care of, and
    // without the execute permission it could not be run by name.
    void fake_busctl(const std::string& body) {
        const auto path = m_dir / "busctl";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::filesystem::path m_dir;
    std::string m_old_path;
};

TEST_F(ColourScheme, TheReplyDecidesTheTheme) {
    struct Case {
        std::string body;
        std::optional<std::string> theme;
    };
    // A reply ending in 1 means dark; 0, 2 and no output at all mean light, and extra variant
    // markers before the number do not matter. The failing call that prints a 1 on standard error
    // is still light, while the one that prints 'v u 1' and exits with 3 is dark.
    const Case cases[] = {
        {"echo 'v u 1'", "dark"},
        {"echo 'v v u 1'", "dark"},
        {"echo 'v u 0'", "light"},
        {"echo 'v u 2'", "light"},
        {"true", "light"},
        // A failed call is judged by what reached standard output; standard error is ignored.
        {"echo 'Call failed: 1 portal missing' >&2; exit 1", "light"},
        {"echo 'v u 1'; exit 3", "dark"},
    };
    for (const auto& c : cases) {
        fake_busctl(c.body);
        LogCapture log;
        // Detection has two steps: the query is started first, and the running query is then
        // handed over for its answer to be collected.
        EXPECT_EQ(hardening::detect_colour_scheme(hardening::start_colour_scheme_query()), c.theme) << c.body;
        // The theme is dereferenced without a check, so a row added to this table must have one.
        EXPECT_EQ(log.lines(), Lines{info("Linux theme detected via D-Bus portal: " + *c.theme)}) << c.body;
    }
}

TEST_F(ColourScheme, TheQueryHasItsNineArgumentsAndAnEmptyStandardInput) {
    const auto seen = m_dir / "seen";
    // The script writes one argument per line and then appends its standard input. Input that was
    // not empty would add lines after the ninth argument, and input left open would keep cat
    // waiting.
    fake_busctl("for a in \"$@\"; do echo \"$a\"; done > " + seen.string() + "; cat >> " + seen.string());
    ASSERT_TRUE(hardening::run_capturing_output(hardening::colour_scheme_query()));
    std::ifstream in(seen);
    Lines args;
    for (std::string line; std::getline(in, line);) {
        args.push_back(line);
    }
    EXPECT_EQ(args, (Lines{"--user", "call", "org.freedesktop.portal.Desktop",
                           "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read", "ss",
                           "org.freedesktop.appearance", "color-scheme"}));
}

// The search path holds just the fixture's directory, and this test puts no busctl there, so the
// start itself fails with the system's "not found" error.
TEST_F(ColourScheme, AMissingClientIsAWarningAndNoTheme) {
    ::setenv("PATH", m_dir.string().c_str(), 1);
    LogCapture log;
    EXPECT_EQ(hardening::detect_colour_scheme(hardening::start_colour_scheme_query()), std::nullopt);
    EXPECT_EQ(log.lines(),
              Lines{warn("Could not detect Linux theme via D-Bus: No such file or directory (os error 2)")});
}

// The script would answer dark after 30 seconds, far beyond the 300 ms allowed, so an empty result
// shows that the wait was cut short.
TEST_F(ColourScheme, APortalThatDoesNotAnswerInTimeIsAWarningAndNoTheme) {
    // Just after login the portal may still be starting; the window does not wait for it.
    fake_busctl("sleep 30; echo 'v u 1'");
    LogCapture log;
    EXPECT_EQ(hardening::detect_colour_scheme(hardening::start_colour_scheme_query()), std::nullopt);
    EXPECT_EQ(log.lines(), Lines{warn("Could not detect Linux theme via D-Bus: no answer within 300 ms")});
}

TEST(PageScripts, ValuesStayInsideTheirStrings) {
    EXPECT_EQ(config::endpoint_script("https://a.test", "wss://a.test/ws"),
              "window.__TESSALUNE_BACKEND_URL__ = 'https://a.test'; window.__TESSALUNE_WS_URL__ = "
              "'wss://a.test/ws';");
    // Empty addresses still give both assignments, so the page finds empty strings rather than
    // undefined variables.
    EXPECT_EQ(config::endpoint_script("", ""),
              "window.__TESSALUNE_BACKEND_URL__ = ''; window.__TESSALUNE_WS_URL__ = '';");
    // The value backslash-quote becomes four characters: the backslash is doubled and the quote
    // gets its own. Escaping the quote first and backslashes afterwards would double the new
    // backslash too and let the quote end the string. U+2028 and U+2029 are line terminators in
    // JavaScript, hence their escapes, while other non-ASCII text passes unchanged.
    const std::map<std::string, std::string> escaped{
        {"it's", "it\\'s"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines\r", "two\\nlines\\r"},
        {"sep\u2028par\u2029", "sep\\u2028par\\u2029"},
        {"\\'", "\\\\\\'"},
        {"plain \u00e9 \u2014 text", "plain \u00e9 \u2014 text"},
    };
    for (const auto& [value, expected] : escaped) {
        EXPECT_EQ(config::escape_single_quoted(value), expected);
    }
    EXPECT_EQ(config::theme_script("dark"), "window.__TESSALUNE_SYSTEM_THEME__ = 'dark';");
}

TEST(Rendering, CompositesOnlyWhereTheGlIsAGpu) {
    using Facts = hardening::RenderingFacts;
    // Facts of a desktop with a GPU under Wayland, changed by each case.
    const auto with = [](auto change) {
        Facts facts;
        facts.render_node_drivers = {"i915"};
        change(facts);
        return facts;
    };
    struct Case {
        const char* name;
        Facts facts;
        bool accelerated;
        // A null reason means the row checks the decision and leaves the wording open.
        const char* reason;
    };
    // A recognised forcing value outranks the detected facts. Without one, a software request,
    // WebKit's switch, the user's setting, a missing render node or an X server without direct
    // rendering is enough to turn acceleration off.
    const Case cases[] = {
        {"a GPU under Wayland", with([](Facts&) {}), true, "GPU render node driver i915"},
        {"a GPU under X11 with DRI3", with([](Facts& f) { f.x11_direct_rendering = true; }), true, nullptr},
        {"no render node", with([](Facts& f) { f.render_node_drivers.clear(); }), false,
         "software GL: no GPU render node"},
        {"only a virtual render node", with([](Facts& f) { f.render_node_drivers = {"vgem"}; }), false,
         "software GL: render node driver vgem"},
        {"a virtual node beside a GPU", with([](Facts& f) {
             // One real driver suffices, and the reason names it rather than the virtual one
             // beside it.
             f.render_node_drivers = {"amdgpu", "vgem"};
         }),
         true, "GPU render node driver amdgpu"},
        {"an X server without direct rendering", with([](Facts& f) { f.x11_direct_rendering = false; }),
         false, "software GL: the X server offers no direct rendering"},
        {"Mesa told to render in software", with([](Facts& f) { f.software_requested = true; }), false,
         nullptr},
        {"WebKit's own switch", with([](Facts& f) { f.webkit_disabled = true; }), false, nullptr},
        {"turned off in the settings on a GPU", with([](Facts& f) { f.turned_off_in_settings = true; }),
         false, "hardware acceleration is off in the settings"},
        {"forced off", with([](Facts& f) { f.forced = "off"; }), false, "TESSALUNE_COMPOSITING=off"},
        {"forced on under Xvfb", with([](Facts& f) {
             // The X server fact alone would give software rendering, so an accelerated result
             // proves that the forcing value wins.
             f.forced = "1";
             f.x11_direct_rendering = false;
         }),
         true, nullptr},
        {"a forcing value that means nothing", with([](Facts& f) {
             // An unknown value is treated as not given, and the X server fact decides.
             f.forced = "maybe";
             f.x11_direct_rendering = false;
         }),
         false, nullptr},
    };
    for (const auto& c : cases) {
        const auto choice = hardening::choose_rendering(c.facts);
        EXPECT_EQ(choice.accelerated, c.accelerated) << c.name;
        if (c.reason != nullptr) {
            EXPECT_EQ(choice.reason, c.reason) << c.name;
        }
    }
}

TEST(Rendering, ReadsTheDriversOfTheRenderNodesItMayOpen) {
    const auto root =
        std::filesystem::temp_directory_path() / ("tessalune-drm-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left behind.
    std::filesystem::remove_all(root);
    const auto dev = root / "dev", sys = root / "sys";
    std::filesystem::create_directories(dev);
    // card0 gets a file and a device directory like the others, so its absence from the result
    // shows that it is the name that rules it out.
    for (const auto* node : {"renderD128", "renderD129", "card0"}) {
        std::ofstream(dev / node).put('x');
        std::filesystem::create_directories(sys / node / "device");
    }
    // The link's target need not exist on the machine; the driver name i915 is the last part of
    // the target path.
    std::filesystem::create_directory_symlink("/sys/bus/pci/drivers/i915",
                                              sys / "renderD128" / "device" / "driver");
    // renderD129 has no driver link.
    EXPECT_EQ(hardening::render_node_drivers(dev, sys), (std::vector<std::string>{"i915", "unknown"}));
    // A missing device directory gives an empty list, not an exception.
    EXPECT_TRUE(hardening::render_node_drivers(root / "absent", sys).empty());
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace tessalune
