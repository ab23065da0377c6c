#pragma once

#include "bridge/path_scope.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::bridge {

// The directories that the variables of scope patterns stand for. The shell fills them from the
// environment once; tests pass their own. An empty or relative entry resolves to nothing, so a
// pattern built on it grants nothing.
struct BaseDirectories {
    std::string app_data;   // $APPDATA
    std::string app_config; // $APPCONFIG
    std::string download;   // $DOWNLOAD
    std::string picture;    // $PICTURE
    std::string video;      // $VIDEO
    std::string document;   // $DOCUMENT
    // The application's cache directory, for deny patterns only: no grant allows it.
    std::string app_cache; // $APPCACHE
    // The website data directory and the cache directory as the disk knows them, filled by
    // resolved() for those that exist: every scope denies them by identity as well as by name.
    std::vector<FileIdentity> private_directories;

    // Where from_environment reads its input; the default reads the process environment and
    // the file system.
    struct Source {
        std::function<std::optional<std::string>(const char* name)> variable;
        std::function<std::optional<std::string>(const std::string& path)> read_file;
    };

    // The application's data, config and cache dirs under XDG_DATA_HOME / XDG_CONFIG_HOME /
    // XDG_CACHE_HOME (falling back to ~/.local/share, ~/.config and ~/.cache), and the user dirs from
    // XDG_*_DIR variables, then user-dirs.dirs, then ~/Downloads, ~/Pictures, ~/Videos and ~/Documents. A
    // user dir that user-dirs.dirs sets to the home directory itself is disabled and stays empty.
    static BaseDirectories from_environment();
    static BaseDirectories from_environment(const Source& source);

    // The same directories, each replaced by its real location (symbolic links and dot
    // components resolved) where it exists, so that scope checks compare real locations, with
    // the identities of the private directories. The shell does this once at start, after it
    // has made its own directories.
    BaseDirectories resolved() const;

    // The directory a variable name (without the "$") stands for; nullopt for unknown names.
    std::optional<std::string_view> lookup(std::string_view variable) const;
};

// Replaces a leading "$VARIABLE" by its directory, escaped so that glob characters in it match
// only themselves. Fails for an unknown or unset variable, for a directory that is "/" or not
// absolute, and for a result that is relative or holds "." or ".." components.
std::expected<std::string, std::string> resolve_path_pattern(std::string_view pattern,
                                                             const BaseDirectories& dirs);

// Adds the resolved patterns of one scope, and the private directories to deny by identity. An
// allow pattern that cannot be resolved is left out; a deny pattern that cannot be resolved
// becomes "/**", since dropping it would widen access.
void add_scope_patterns(PathScope& scope, std::span<const std::string_view> allow,
                        std::span<const std::string_view> deny, const BaseDirectories& dirs);

} // namespace tessalune::bridge
