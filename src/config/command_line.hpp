#pragma once

// The program's command line, read before anything else happens: before the toolkit opens a
// display, before a file is touched. Options of the program's own are decided here; the
// toolkit's options, and what the desktop passes, are left for the toolkit and GApplication;
// everything else (links) goes on to the running copy as it always did.

#include "config/profile.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessalune::config {

// The start at login's argument: begins hidden in the tray when the user asked for that.
inline constexpr std::string_view kMinimizedOption = "--minimized";

struct LaunchOptions {
    Profile profile;
    bool minimized = false;
    // The toolkit's --display, which the toolkit reads itself; the processes the program starts
    // (the web processes among them) know the display only from the environment.
    std::optional<std::string> display;
};

struct CommandLine {
    enum class Action {
        Run,          // start (or hand over to the running copy) with `launch`
        PrintHelp,    // print `text` on standard output, exit 0
        PrintVersion, // print `text` on standard output, exit 0
        Refuse,       // print `text` on standard error, exit 2
    };
    Action action = Action::Run;
    LaunchOptions launch;
    std::string text;
};

// The exit status of a command line that is refused, as other command-line programs use it.
inline constexpr int kUsageExitStatus = 2;

// arguments: argv without the program's name.
CommandLine parse_command_line(std::span<const char* const> arguments);

// The usage and one line on each option, as --help prints it.
std::string help_text();

} // namespace tessalune::config
