#include "services/autostart/autostart.hpp"

#include "bridge/path_scope.hpp"
#include "support/atomic_file.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>

namespace tessalune::services {

Autostart::Autostart(Settings settings) : m_settings(std::move(settings)) {}

std::filesystem::path Autostart::entry_path() const {
    // The application's config directory sits directly in the user's config home.
    const auto app_config = bridge::BaseDirectories::from_environment().app_config;
    if (app_config.empty()) {
        return {};
    }
    return std::filesystem::path(app_config).parent_path() / "autostart" /
           (m_settings.identifier + ".desktop");
}

std::string Autostart::entry_text() const {
    std::string exec = quote_exec_argument(m_settings.executable.string());
    for (const auto& argument : m_settings.arguments) {
        exec += ' ';
        exec += quote_exec_argument(argument);
    }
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
    std::error_code error;
    return std::filesystem::is_regular_file(entry_path(), error);
}

std::string quote_exec_argument(std::string_view argument) {
    // Reserved characters of the Exec key; an argument holding any of them must be quoted.
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    if (quote) {
        out += '"';
    }
    for (const char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
        }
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
