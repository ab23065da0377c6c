#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessalune::xdg {

// The user's home directory: $HOME when it is an absolute path, otherwise the password
// database's entry (service managers may start a session without HOME). Nullopt when neither
// knows one; callers then have no per-user place, never a shared one such as /tmp.
std::optional<std::filesystem::path> home_directory();

enum class BaseDir { Data, Config, Cache };

// $XDG_DATA_HOME, $XDG_CONFIG_HOME or $XDG_CACHE_HOME when absolute (relative values are invalid
// and ignored), otherwise ~/.local/share, ~/.config or ~/.cache.
std::optional<std::filesystem::path> base_directory(BaseDir which);

// The same from given variables (a name to its value, nullopt when unset) and a given home
// directory, for callers that read another environment than the process's (the file scopes'
// tests). This is the one place that knows the base directories' rules.
std::optional<std::filesystem::path>
base_directory(BaseDir which, const std::function<std::optional<std::string>(const char* name)>& variable,
               const std::optional<std::filesystem::path>& home);

} // namespace tessalune::xdg
