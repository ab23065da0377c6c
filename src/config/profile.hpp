#pragma once

// The profile a process runs: the default one, which is the program as it always was, or one
// named on the command line ("--profile work"). Everything a profile owns is named after its
// identifier: the directories under the XDG base directories, the name on the session bus, the
// tray item, the autostart entry. This is the one place that says how.

#include "support/xdg.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::config {

inline constexpr std::size_t kProfileNameLimit = 32;
inline constexpr std::string_view kProfileOption = "--profile";

class Profile {
public:
    // The default profile.
    Profile() = default;

    // A named profile: letters, digits, '-' and '_', one to 32 of them, so the name is safe in
    // a file name, a D-Bus name element and an Exec line alike. The error says what is wrong.
    static std::expected<Profile, std::string> named(std::string_view name);

    bool is_default() const { return m_name.empty(); }
    // Empty for the default profile.
    const std::string& name() const { return m_name; }
    // "com.tessalune.app", or "com.tessalune.app.<name>".
    std::string identifier() const;
    // The name on the session bus, which the running copy of the profile owns: the identifier,
    // except that a bus name's element cannot begin with a digit, so a name that begins with a
    // digit or '_' gets one '_' in front ("2fa" → "_2fa", "_x" → "__x"), which keeps every
    // profile's name its own.
    std::string application_id() const;
    // What the user sees: "Tessalune", or "Tessalune — <name>".
    std::string display_name() const;
    // The arguments that start this profile: none for the default one.
    std::vector<std::string> arguments() const;

private:
    std::string m_name;
};

// The profile of this process. The entry point selects it once, before any other thread starts
// and before anything reads it; every later reader sees that choice.
void select_profile(Profile profile);
const Profile& profile();

// "$XDG_DATA_HOME/<identifier>" and the like for this process's profile; nullopt without a
// home directory.
std::optional<std::filesystem::path> profile_directory(xdg::BaseDir which);

} // namespace tessalune::config
