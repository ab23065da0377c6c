/*
 * Turns the argument list into one decision: run with launch options, print a text, or refuse with
 * a message. parse_command_line() goes from left to right and returns at the first help, version
 * or faulty option, so an earlier mistake wins over a later --help. It records the program's own
 * options, steps over those of the toolkit, and skips operands without storing them. Profile names
 * are checked by Profile::named(), whose error text becomes part of the refusal.
 */
#include "config/command_line.hpp"

#include "config/build_config.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tessalune::config {

namespace {

constexpr std::string_view kUsage = "tessalune-desktop [--profile NAME] [--minimized] [tessalune:LINK]";

// Options that the toolkit reads (GDK and GTK 3 take them off the command line when they start)
// and that GApplication reads when the desktop starts the program as a D-Bus service. They pass
// through untouched. The first group takes a value, as "--display :1" or "--display=:1".
constexpr std::array<std::string_view, 8> kToolkitOptionsWithValue = {
    "--display",      "--class",      "--name",      "--gdk-debug",
    "--gdk-no-debug", "--gtk-module", "--gtk-debug", "--gtk-no-debug"};
// Matched against the whole argument, so a form such as "--g-fatal-warnings=1" is refused as
// unknown.
constexpr std::array<std::string_view, 2> kToolkitFlags = {"--g-fatal-warnings", "--gapplication-service"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

CommandLine refuse(std::string message) {
    return {
        CommandLine::Action::Refuse, {}, fmt::format("tessalune-desktop: {}\nUsage: {}\n", message, kUsage)};
}

} // namespace

std::string help_text() {
    return fmt::format(
        "Usage: {}\n"
        "       tessalune-desktop --help | --version\n"
        "\n"
        "  --profile NAME   run the profile NAME, with settings, website data, keyring items\n"
        "                   and window of its own (letters, digits, - and _, at most {} of them);\n"
        "                   without it, the default profile\n"
        "  --minimized      start at login: hidden in the tray when Preferences ask for it\n"
        "  tessalune:LINK   open the link in the profile's window (the default profile's,\n"
        "                   unless --profile names another)\n"
        "  --help           print this help and exit\n"
        "  --version        print the version and exit\n",
        kUsage, kProfileNameLimit);
}

CommandLine parse_command_line(std::span<const char* const> arguments) {
    CommandLine parsed;
    bool profile_given = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // Everything after "--" is a link or other operand, never an option.
        if (argument == "--") {
            break;
        }
        // Links land here, and so does anything with a single dash; neither is checked or
        // reported.
        if (!argument.starts_with("--")) {
            continue;
        }
        const auto equals = argument.find('=');
        // For "--display=:1", equals is 9, the name is "--display" and the value starts at 10.
        // Without '=', find() gives npos and substr() keeps the whole argument as the name.
        const auto name = argument.substr(0, equals);
        const bool inline_value = equals != std::string_view::npos;
        // Has to come before the exact comparisons below, which would miss "--help=x" and let it
        // end as an unknown option.
        if (inline_value && (name == "--help" || name == "--version" || name == kMinimizedOption)) {
            return refuse(fmt::format("{} takes no value", name));
        }
        if (argument == "--help") {
            return {CommandLine::Action::PrintHelp, {}, help_text()};
        }
        if (argument == "--version") {
            return {CommandLine::Action::PrintVersion,
                    {},
                    fmt::format("{} Desktop {}\n", kProductName, kVersion)};
        }
        if (argument == kMinimizedOption) {
            parsed.launch.minimized = true;
            continue;
        }
        if (name == kProfileOption) {
            std::string_view value;
            // An inline value is taken as it is, even when empty, and left to Profile::named() to
            // judge. A separate value may not begin with '-', so "--profile --minimized" reports a
            // missing NAME instead of swallowing the next option; "--profile=-x" still reaches the
            // name check.
            if (inline_value) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size() && !std::string_view(arguments[i + 1]).starts_with("-")) {
                value = arguments[++i];
            } else {
                return refuse("--profile needs a NAME");
            }
            // Repeating the option is refused even when both names are equal.
            if (profile_given) {
                return refuse("--profile is given more than once");
            }
            auto profile = Profile::named(value);
            if (!profile) {
                return refuse(fmt::format("invalid profile name \"{}\": {}", value, profile.error()));
            }
            parsed.launch.profile = std::move(*profile);
            profile_given = true;
            continue;
        }
        if (one_of(kToolkitOptionsWithValue, name)) {
            // The value travels with the option; the toolkit takes both.
            std::optional<std::string_view> value;
            if (inline_value) {
                value = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size()) {
                // Unlike --profile, this takes the next argument whatever it looks like: in
                // "--display --help" the second word is the display's value and no help is
                // printed. Skipping it also keeps the value from being parsed as an option. With
                // nothing following, the option passes without a value.
                value = arguments[++i];
            }
            if (name == "--display" && value) {
                parsed.launch.display = std::string(*value);
            }
            continue;
        }
        if (!inline_value && one_of(kToolkitFlags, argument)) {
            continue;
        }
        return refuse(fmt::format("unknown option {}", name));
    }
    // An empty command line ends here with the defaults: Run, not minimized, no display.
    return parsed;
}

} // namespace tessalune::config
