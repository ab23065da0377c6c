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

    // Writes the entry atomically (a temporary file in the same directory, then a rename); an
    // entry the desktop's settings had switched off is written anew, switched on.
    std::expected<void, std::string> enable() const;
    // Removes the entry; removing an absent entry succeeds.
    std::expected<void, std::string> disable() const;
    // Whether the entry exists and the desktop has not switched it off.
    bool is_enabled() const;

    // What the desktop portal granted last (inside a sandbox, where the host keeps the entry
    // out of reach): recorded in the application's config directory.
    std::expected<void, std::string> record_portal_grant(bool granted) const;
    bool portal_granted() const;

    // The command line a login start runs: the program and its arguments.
    std::vector<std::string> command_line() const;

    std::filesystem::path entry_path() const;
    // The entry's text, as enable() writes it.
    std::string entry_text() const;

private:
    Settings m_settings;
};

// Whether an autostart entry's text says it does not run: Hidden=true (the entry deleted, as a
// desktop's startup settings do to an entry they switch off) or X-GNOME-Autostart-enabled=false,
// in the [Desktop Entry] group.
bool entry_switched_off(std::string_view text);

// One argument of an Exec key: quoted when it holds a reserved character, with '"', '`', '$'
// and '\' escaped inside the quotes, and '%' doubled, as the Desktop Entry specification
// requires. The result still needs the string escaping of a desktop file value.
std::string quote_exec_argument(std::string_view argument);

// A value escaped for a desktop file (backslash, newline, tab, carriage return).
std::string escape_desktop_value(std::string_view value);

} // namespace tessalune::services
