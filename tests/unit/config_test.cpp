/*
 * Checks the application's fixed settings, its profile names and its command line by comparing
 * results with literal values. The settings tests read the shared object from
 * config::app_config(), so they depend on the kind of build they are compiled in. The profile
 * tests go through Profile::named, which yields either a profile or an error text. The
 * command-line tests feed tables of arguments to config::parse_command_line through the small
 * parse helper and look at the chosen action, the printed text and, for a run, the launch
 * settings.
 */
#include "config/app_config.hpp"
#include "config/build_config.hpp"
#include "config/command_line.hpp"
#include "config/profile.hpp"
#include "support/url.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace tessalune {
namespace {

TEST(AppConfig, DefinesTheOneMainWindow) {
    const auto& config = config::app_config();
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Tessalune");
    // One array comparison covers width, height, minimum width and minimum height in that order,
    // and a mismatch prints the four numbers together.
    EXPECT_EQ((std::array{main.width, main.height, main.min_width, main.min_height}),
              (std::array{1280, 800, 800, 600}));
    EXPECT_TRUE(main.centered);
    EXPECT_FALSE(main.drag_drop_handled_by_shell);
    EXPECT_EQ(config.identifier, "com.tessalune.app");
    EXPECT_EQ(config.version, "1.0.0");
    // The 46 characters are the 10 of "isolation-" plus the 36 of a UUID in text form.
    EXPECT_EQ(config.isolation_scheme.size(), 46u);
    EXPECT_TRUE(config.isolation_scheme.starts_with("isolation-"));
    // Index 10 skips the prefix; 14 more skips eight digits, a hyphen, four digits and a hyphen,
    // which lands on the version digit.
    EXPECT_EQ(config.isolation_scheme[10 + 14], '4'); // a version-4 UUID
    EXPECT_EQ(config.isolation_key_uuid.size(), 36u);
    // The host before "/updates/" is left out of the comparison. If that part were missing, find
    // would give npos and substr would throw, which fails the test too. The double braces are
    // expected to be still unexpanded here.
    EXPECT_EQ(config.updater.endpoints.front().substr(config.updater.endpoints.front().find("/updates/")),
              "/updates/{{target}}/{{current_version}}");
}

// A development build opens the local development server; a release build opens the production
// front end, which is its own build option but sits on the production host by default.
TEST(AppConfig, MainWindowOpensTheFrontEndOfTheBuildKind) {
    const auto& config = config::app_config();
    EXPECT_EQ(config.windows.front().url, config.front_end);
    EXPECT_EQ(config.front_end, config::kDevBuild ? std::string("http://localhost:3000/")
                                                  : std::string(config::kProductionFrontendUrl));
    // The equality holds when the URL is a bare origin with one closing slash, so a path or query
    // added to the build option fails here.
    EXPECT_EQ(origin_of(config::kProductionFrontendUrl) + "/", std::string(config::kProductionFrontendUrl));
    EXPECT_TRUE(config::kProductionFrontendUrl.starts_with("https://"));
}

// The default profile is the program as it always was; a named one has its own name in every
// place a profile owns, and a bus name that stays valid when the name begins with a digit.
TEST(Profile, NamesEverythingAProfileOwns) {
    const config::Profile standard;
    EXPECT_TRUE(standard.is_default());
    EXPECT_EQ(standard.identifier(), "com.tessalune.app");
    EXPECT_EQ(standard.application_id(), "com.tessalune.app");
    EXPECT_EQ(standard.display_name(), "Tessalune");
    EXPECT_TRUE(standard.arguments().empty());

    const auto work = config::Profile::named("work");
    // The error text is evaluated when the assertion fails, not on success, so error() is not
    // called on a profile that holds a value. The assertion also guards the dereferences below.
    ASSERT_TRUE(work.has_value()) << work.error();
    EXPECT_EQ(work->identifier(), "com.tessalune.app.work");
    EXPECT_EQ(work->application_id(), "com.tessalune.app.work");
    EXPECT_EQ(work->display_name(), "Tessalune — work");
    EXPECT_EQ(work->arguments(), (std::vector<std::string>{"--profile", "work"}));

    struct Case {
        const char* name;
        const char* identifier;
        const char* application_id;
    };
    // A leading digit gains an underscore in the application id, and a leading underscore is
    // doubled. Without the doubling, "2fa" and "_2fa" would both end in "._2fa" and two profiles
    // would share one id. The identifier keeps the name as given.
    for (const auto& c : {Case{"2fa", "com.tessalune.app.2fa", "com.tessalune.app._2fa"},
                          Case{"_2fa", "com.tessalune.app._2fa", "com.tessalune.app.__2fa"},
                          Case{"a-b_C9", "com.tessalune.app.a-b_C9", "com.tessalune.app.a-b_C9"}}) {
        const auto profile = config::Profile::named(c.name);
        ASSERT_TRUE(profile.has_value()) << c.name;
        EXPECT_EQ(profile->identifier(), c.identifier);
        EXPECT_EQ(profile->application_id(), c.application_id);
    }
}

TEST(Profile, RefusesNamesOutsideTheRules) {
    // The longest accepted name has 32 characters; the list below starts just past both ends, with
    // 0 and 33.
    EXPECT_TRUE(config::Profile::named(std::string(32, 'x')).has_value());
    // The last entry passes its length because a plain literal would stop at the NUL and test the
    // valid name "a".
    for (const std::string& name :
         {std::string(), std::string(33, 'x'), std::string("a.b"), std::string("a/b"), std::string(".."),
          std::string("a b"), std::string("é"), std::string("a\nb"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(config::Profile::named(name).has_value()) << name;
    }
}

// Taking a vector by value lets callers write the arguments as a braced list. The vector ends with
// this call, but the literals its pointers name live on.
config::CommandLine parse(std::vector<const char*> arguments) {
    return config::parse_command_line(arguments);
}

// Each command line, what it asks for and what it prints; the program's name is not part of it.
TEST(CommandLine, DecidesEachArgumentOnce) {
    using Action = config::CommandLine::Action;
    // For actions other than Run the profile and minimized columns are placeholders that the loop
    // does not compare.
    struct Case {
        std::vector<const char*> arguments;
        Action action;
        const char* profile;   // for Run
        bool minimized;        // for Run
        // An empty text is found at position 0 of whatever was printed, so a row with "" makes no
        // demand on the output.
        const char* mentioned; // a text the output holds
    };
    // Order matters in these rows: "--help" before "--frobnicate" prints the help, and the unknown
    // option after it is not refused. The row "--frobnicate=1" expects the newline right after the
    // name, which proves that "=1" is dropped from the report. In "--profile --minimized" the
    // second word is not taken as the name.
    const Case cases[] = {
        {{}, Action::Run, "", false, ""},
        {{"--minimized", "tessalune://chat/1", "-x", "plain"}, Action::Run, "", true, ""},
        {{"--profile", "work", "tessalune:a"}, Action::Run, "work", false, ""},
        {{"--profile=work", "--minimized"}, Action::Run, "work", true, ""},
        {{"--display", ":5", "--class=X", "--name", "n", "--gtk-module", "m", "--g-fatal-warnings",
          "--gapplication-service"},
         Action::Run,
         "",
         false,
         ""},
        // After "--" everything is an operand.
        {{"--", "--help", "--frobnicate"}, Action::Run, "", false, ""},
        {{"--help"}, Action::PrintHelp, "", false, "--profile NAME"},
        {{"tessalune:x", "--help", "--frobnicate"}, Action::PrintHelp, "", false, "--version"},
        {{"--version"}, Action::PrintVersion, "", false, "Tessalune Desktop 1.0.0\n"},
        {{"--frobnicate"}, Action::Refuse, "", false, "unknown option --frobnicate"},
        {{"--frobnicate=1"}, Action::Refuse, "", false, "unknown option --frobnicate\n"},
        {{"--minimized=yes"}, Action::Refuse, "", false, "--minimized takes no value"},
        {{"--profile"}, Action::Refuse, "", false, "--profile needs a NAME"},
        {{"--profile", "--minimized"}, Action::Refuse, "", false, "--profile needs a NAME"},
        {{"--profile", "a.b"}, Action::Refuse, "", false, "invalid profile name \"a.b\""},
        {{"--profile="}, Action::Refuse, "", false, "cannot be empty"},
        {{"--profile", "a", "--profile", "b"}, Action::Refuse, "", false, "more than once"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.arguments);
        // Converting to std::string makes the failure message show the words alone; a vector of
        // char pointers would print addresses as well.
        const auto shown =
            ::testing::PrintToString(std::vector<std::string>(c.arguments.begin(), c.arguments.end()));
        // A wrong action ends the whole test here, since the checks after it depend on the action.
        ASSERT_EQ(parsed.action, c.action) << shown << " → " << parsed.text;
        EXPECT_NE(parsed.text.find(c.mentioned), std::string::npos) << shown << " → " << parsed.text;
        if (c.action == Action::Run) {
            EXPECT_EQ(parsed.launch.profile.name(), c.profile) << shown;
            EXPECT_EQ(parsed.launch.minimized, c.minimized) << shown;
        }
        if (c.action == Action::Refuse) {
            // A refusal names the usage too.
            EXPECT_NE(
                parsed.text.find("Usage: tessalune-desktop [--profile NAME] [--minimized] [tessalune:LINK]"),
                std::string::npos)
                << parsed.text;
        }
    }
    // The display named for the toolkit is kept for the processes the program starts.
    EXPECT_EQ(parse({"--display", ":5", "x"}).launch.display, ":5");
    // Both spellings, a separate word and "=", must fill the same field.
    EXPECT_EQ(parse({"--profile=a", "--display=:6"}).launch.display, ":6");
    // The class option is accepted but leaves the display empty, so "not given" stays distinct
    // from an empty name.
    EXPECT_FALSE(parse({"--class", "c"}).launch.display.has_value());
}

} // namespace
} // namespace tessalune
