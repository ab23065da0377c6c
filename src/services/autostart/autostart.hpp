#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::services {

// Start at login through an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/<identifier>.desktop"
// (XDG_CONFIG_HOME falling back to ~/.config), which every desktop that follows the Desktop
// Application Autostart specification runs at login.
class Autostart {
public:
    struct Settings {
        std::string identifier;           // the entry's file name, without ".desktop"
        std::string name;                 // Name=
        std::string comment;              // Comment=
        std::filesystem::path executable; // the program to start, absolute
        std::vector<std::string> arguments;
    };

    explicit Autostart(Settings settings);

    // Writes the entry atomically (a temporary file in the same directory, then a rename).
    std::expected<void, std::string> enable() const;
    // Removes the entry; removing an absent entry succeeds.
    std::expected<void, std::string> disable() const;
    bool is_enabled() const;

    std::filesystem::path entry_path() const;
    // The entry's text, as enable() writes it.
    std::string entry_text() const;

private:
    Settings m_settings;
};

// One argument of an Exec key: quoted when it holds a reserved character, with '"', '`', '$'
// and '\' escaped inside the quotes, and '%' doubled, as the Desktop Entry specification
// requires. The result still needs the string escaping of a desktop file value.
std::string quote_exec_argument(std::string_view argument);

// A value escaped for a desktop file (backslash, newline, tab, carriage return).
std::string escape_desktop_value(std::string_view value);

} // namespace tessalune::services
