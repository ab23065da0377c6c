#pragma once

// The program's log service: one line per record, "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in UTC,
// written to standard output and to a size-limited file in the application's log directory.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
} // namespace spdlog::sinks

namespace tessalune::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

// Webview carries the lines that the page writes through the log service.
enum class Target { Desktop, PlatformHardening, Webview };

inline constexpr std::size_t kDefaultMaxFileSize = 40000;

// The logger name printed in the fourth bracket of every line.
std::string_view target_name(Target target);

struct LogOptions {
    bool to_stdout = true;
    std::optional<std::filesystem::path> file;
    // Beyond this size the file is rotated; exactly one rotated copy ("name.1.ext") is kept.
    std::size_t max_file_size = kDefaultMaxFileSize;
    // Further outputs that receive the same lines; tests capture records through one of these.
    std::vector<std::shared_ptr<spdlog::sinks::sink>> extra_sinks;
};

// Text from outside (a page's message, a link handed to the program) as one log line: backslash,
// line breaks (CR, LF, NEL, U+2028, U+2029) and every other control character, C0 and C1, are
// written as escapes ("\\", "\n", "\r", "\x1b", "\u{85}", "\u{9b}"), so that nobody can start a
// forged line, hide text from a reader of the file or send a terminal a control sequence.
std::string escape_message(std::string_view message);

// $XDG_DATA_HOME/<profile identifier>/logs/tessalune-desktop.log, with XDG_DATA_HOME falling back to
// $HOME/.local/share when it is unset, empty or relative; empty when there is no home directory.
std::filesystem::path default_log_file();

// Replaces the outputs of both targets; safe to call again at any time, also while other threads log.
// Returns false when the log file could not be opened: the other outputs still work and nothing is
// reported, because the log is the only place such a report could go.
bool init(const LogOptions& options);

// Records below Info are discarded before any work is done. Messages are written verbatim: braces and
// percent signs in them are never interpreted. Before init() the records go to standard output.
void log(Level level, Target target, std::string_view message);

inline void debug(Target target, std::string_view message) {
    log(Level::Debug, target, message);
}
inline void info(Target target, std::string_view message) {
    log(Level::Info, target, message);
}
inline void warn(Target target, std::string_view message) {
    log(Level::Warn, target, message);
}
inline void error(Target target, std::string_view message) {
    log(Level::Error, target, message);
}

// The exact bytes the outputs write for such a record, trailing newline included. It uses the same
// formatter as the outputs, so tests can compare captured lines against it.
std::string format_line(std::chrono::system_clock::time_point time, Level level, Target target,
                        std::string_view message);

} // namespace tessalune::logging
