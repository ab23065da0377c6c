/*
 * Keeps one desktop entry file under the user's autostart directory so that the program starts at
 * login, and a separate marker file that remembers a portal's grant. The object holds nothing but
 * its settings: paths are worked out again on each call, and the files themselves are the state.
 * enable() replaces the entry as a whole, while is_enabled() reads it back and parses it, because
 * the desktop may have edited it since. The entry and the marker are independent, so enable() and
 * disable() leave the marker alone.
 */
#include "services/autostart/autostart.hpp"

#include "bridge/base_directories.hpp"
#include "support/atomic_file.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace tessalune::services {

Autostart::Autostart(Settings settings) : m_settings(std::move(settings)) {}

std::filesystem::path Autostart::entry_path() const {
    // The application's config directory sits directly in the user's config home.
    const auto app_config = bridge::BaseDirectories::from_environment().app_config;
    // An empty path means there is no home directory. Callers must test for it: enable() fails,
    // while disable() and is_enabled() treat it as an absent entry.
    if (app_config.empty()) {
        return {};
    }
    // With a config directory of /home/u/.config/app and the identifier "app", parent_path() gives
    // /home/u/.config and the result is /home/u/.config/autostart/app.desktop.
    return std::filesystem::path(app_config).parent_path() / "autostart" /
           (m_settings.identifier + ".desktop");
}

namespace {

// Present while the portal grants start at login.
std::filesystem::path portal_grant_path() {
    const auto app_config = bridge::BaseDirectories::from_environment().app_config;
    return app_config.empty() ? std::filesystem::path{}
                              : std::filesystem::path(app_config) / ".autostart-granted";
}

} // namespace

std::expected<void, std::string> Autostart::record_portal_grant(bool granted) const {
    const auto path = portal_grant_path();
    if (path.empty()) {
        return std::unexpected(std::string("Failed to record autostart: no home directory"));
    }
    // The marker's existence is the record; portal_granted() does not read its text. Taking back a
    // grant that was never recorded succeeds, because ENOENT is accepted.
    if (granted) {
        if (auto written = write_file_atomically(path, "autostart\n", 0600); !written) {
            return std::unexpected(fmt::format("Failed to record autostart: {}", written.error()));
        }
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(fmt::format("Failed to record autostart: {}", os_error_text(errno)));
    }
    return {};
}

bool Autostart::portal_granted() const {
    std::error_code error;
    const auto path = portal_grant_path();
    // The error_code overload returns false instead of throwing, so a directory that cannot be
    // examined counts as not granted.
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

std::vector<std::string> Autostart::command_line() const {
    std::vector<std::string> line{m_settings.executable.string()};
    line.insert(line.end(), m_settings.arguments.begin(), m_settings.arguments.end());
    return line;
}

std::string Autostart::entry_text() const {
    // Each argument is quoted before the joining spaces are added, so those spaces stay
    // separators.
    std::string exec = quote_exec_argument(m_settings.executable.string());
    for (const auto& argument : m_settings.arguments) {
        exec += ' ';
        exec += quote_exec_argument(argument);
    }
    // The Exec line is escaped a second time as a whole, after quoting: a$b becomes "a\$b" and is
    // stored as "a\\$b". Reversing the two steps would change what a desktop reads back. Escaping
    // the name and comment keeps a newline in them from starting a new key.
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name={}\n"
                       "Comment={}\n"
                       "Exec={}\n"
                       "Icon=tessalune\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
                       escape_desktop_value(m_settings.name), escape_desktop_value(m_settings.comment),
                       escape_desktop_value(exec));
}

std::expected<void, std::string> Autostart::enable() const {
    const auto path = entry_path();
    if (path.empty()) {
        return std::unexpected(std::string("Failed to enable autostart: no home directory"));
    }
    if (auto written = write_file_atomically(path, entry_text(), 0644); !written) {
        return std::unexpected(fmt::format("Failed to enable autostart: {}", written.error()));
    }
    return {};
}

std::expected<void, std::string> Autostart::disable() const {
    const auto path = entry_path();
    if (path.empty()) {
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(fmt::format("Failed to disable autostart: {}", os_error_text(errno)));
    }
    return {};
}

bool Autostart::is_enabled() const {
    const auto path = entry_path();
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // A file that cannot be opened leaves the stream failed and counts as not enabled.
    return file && !entry_switched_off(text.str());
}

bool entry_switched_off(std::string_view text) {
    auto trim = [](std::string_view value) {
        const auto first = value.find_first_not_of(" \t\r");
        const auto last = value.find_last_not_of(" \t\r");
        // Stripping '\r' lets files with CRLF line ends match too. For " true\r", first is 1 and
        // last is 4, which gives the four characters "true".
        return first == std::string_view::npos ? std::string_view{} : value.substr(first, last - first + 1);
    };
    bool in_entry = false;
    bool hidden = false;
    bool switched_off = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trim(text.substr(0, end));
        // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
        // loop would never end.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with('[')) {
            // Any other group header turns matching off, so the same keys in, say, an action group
            // are ignored.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!in_entry || line.starts_with('#') || equals == std::string_view::npos) {
            continue;
        }
        const auto key = trim(line.substr(0, equals));
        const auto value = trim(line.substr(equals + 1));
        // A later line of the same key wins, as desktops read the file.
        if (key == "Hidden") {
            // Only the exact text "true" hides the entry, and only "false" switches it off below;
            // other values leave the entry on.
            hidden = value == "true";
        } else if (key == "X-GNOME-Autostart-enabled") {
            switched_off = value == "false";
        }
    }
    return hidden || switched_off;
}

std::string quote_exec_argument(std::string_view argument) {
    // Reserved characters of the Exec key; an argument holding any of them must be quoted.
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    // An empty argument is quoted as well, or it would vanish between two spaces.
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    if (quote) {
        out += '"';
    }
    for (const char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
        }
        // '%' starts a field code in Exec, quoted or not, so it is doubled in both cases: 50%
        // becomes 50%%.
        if (c == '%') {
            out += '%';
        }
        out += c;
    }
    if (quote) {
        out += '"';
    }
    return out;
}

std::string escape_desktop_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        // One pass over the input, so a backslash added here is not escaped again.
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace tessalune::services
