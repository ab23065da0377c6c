/*
 * Works out which directories the scope variables stand for and turns scope patterns into absolute
 * globs. from_environment gathers the paths from environment variables and user-dirs.dirs, and
 * resolved() then swaps them for their real locations and records the identities of the private
 * directories. add_scope_patterns passes each pattern through resolve_path_pattern, which looks
 * its variable up in the result. An empty string means "no such directory" throughout, and each
 * step has to keep it empty instead of building a path such as "/Downloads" from it.
 */
#include "bridge/base_directories.hpp"

#include "config/profile.hpp"
#include "config/website_data.hpp"
#include "support/file_descriptor.hpp"
#include "support/file_identity.hpp"
#include "support/file_io.hpp"
#include "support/real_path.hpp"
#include "support/xdg.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <utility>

namespace tessalune::bridge {

namespace {

// Dropping "\r" lets a file with CRLF line ends parse. The result is a view into text, empty when
// there is nothing but blanks.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The user dirs that user-dirs.dirs names, keyed by its variable names. Nullopt for an entry
// the file does not set (or sets to something unusable); an empty string for one it disables by
// pointing it at the home directory, which would otherwise open all of home to "$DOWNLOAD/**".
struct UserDirs {
    std::optional<std::string> download;
    std::optional<std::string> picture;
    std::optional<std::string> video;
    std::optional<std::string> document;
};

// Reads lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads", which with home "/home/u" gives
// "/home/u/Downloads". Unusable lines are skipped without an error, and when a variable is set
// twice the later usable line wins.
UserDirs parse_user_dirs(std::string_view text, const std::string& home) {
    UserDirs dirs;
    std::size_t start = 0;
    while (start < text.size()) {
        // On a last line without a newline, find returns npos and min turns it into the text size;
        // start then passes the end and the loop stops.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        const std::size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        std::string_view quoted = trim(line.substr(eq + 1));
        // The size test comes first because a lone quote character is both front and back, and the
        // substr below would then underflow its length.
        if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
            continue;
        }
        quoted = quoted.substr(1, quoted.size() - 2);
        // The file is shell syntax: inside double quotes a backslash escapes the next character.
        std::string value;
        for (std::size_t i = 0; i < quoted.size(); ++i) {
            if (quoted[i] == '\\' && i + 1 < quoted.size()) {
                ++i;
            }
            value.push_back(quoted[i]);
        }
        constexpr std::string_view kHome = "$HOME";
        // $HOME must be the whole value or be followed by a slash, so a longer name such as
        // $HOMEWORK is not expanded.
        if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
            if (home.empty()) {
                continue;
            }
            value = home + value.substr(kHome.size());
        }
        auto normal = normalize_absolute_path(value);
        if (!normal) {
            continue;
        }
        // Cleared, not reset: a set but empty entry makes value_or in from_environment keep it
        // empty, while nullopt would bring back the default such as ~/Downloads.
        if (*normal == home) {
            normal->clear();
        }
        if (key == "XDG_DOWNLOAD_DIR") {
            dirs.download = std::move(normal);
        } else if (key == "XDG_PICTURES_DIR") {
            dirs.picture = std::move(normal);
        } else if (key == "XDG_VIDEOS_DIR") {
            dirs.video = std::move(normal);
        } else if (key == "XDG_DOCUMENTS_DIR") {
            dirs.document = std::move(normal);
        }
    }
    return dirs;
}

// A variable that is set but empty returns an empty string, and for HOME that skips the password
// database too.
std::optional<std::string> process_variable(const char* name) {
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    if (std::string_view(name) == "HOME") {
        // Without $HOME the password database still knows the home directory.
        if (auto home = xdg::home_directory()) {
            return home->string();
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_whole_file(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return std::nullopt;
    }
    auto bytes = read_to_end(fd.get());
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

} // namespace

BaseDirectories BaseDirectories::from_environment() {
    return from_environment(Source{process_variable, read_whole_file});
}

// The order matters: home comes first because the XDG defaults and $HOME entries build on it, and
// the config directory must be known before user-dirs.dirs can be read from it.
BaseDirectories BaseDirectories::from_environment(const Source& source) {
    const auto absolute = [&](const char* name) -> std::string {
        const auto value = source.variable(name);
        // XDG directories given as relative paths are invalid and ignored.
        return value ? normalize_absolute_path(*value).value_or("") : "";
    };
    const std::string home = absolute("HOME");
    // Stays empty without a home, since joining would give a path directly under the root.
    const auto under_home = [&](std::string_view rest) {
        return home.empty() ? "" : home + "/" + std::string(rest);
    };
    const auto base = [&](xdg::BaseDir which) -> std::string {
        const auto directory = xdg::base_directory(
            which, source.variable, home.empty() ? std::nullopt : std::optional<std::filesystem::path>(home));
        return directory ? normalize_absolute_path(directory->string()).value_or("") : "";
    };
    const std::string data_home = base(xdg::BaseDir::Data);
    const std::string config_home = base(xdg::BaseDir::Config);
    const std::string cache_home = base(xdg::BaseDir::Cache);

    UserDirs user;
    if (!config_home.empty()) {
        if (const auto text = source.read_file(config_home + "/user-dirs.dirs")) {
            user = parse_user_dirs(*text, home);
        }
    }

    const std::string identifier = config::profile().identifier();
    BaseDirectories dirs;
    dirs.app_data = data_home.empty() ? "" : data_home + "/" + identifier;
    dirs.app_config = config_home.empty() ? "" : config_home + "/" + identifier;
    // An entry from user-dirs.dirs wins, including an empty one that disables the directory; the
    // default under home applies when there is no entry.
    dirs.download = user.download.value_or(under_home("Downloads"));
    dirs.picture = user.picture.value_or(under_home("Pictures"));
    dirs.video = user.video.value_or(under_home("Videos"));
    dirs.document = user.document.value_or(under_home("Documents"));
    dirs.app_cache = cache_home.empty() ? "" : cache_home + "/" + identifier;
    return dirs;
}

BaseDirectories BaseDirectories::resolved() const {
    auto dirs = *this;
    // The pointers refer to the copy, so this object stays unchanged. A directory that real_path
    // cannot resolve keeps the path it had.
    for (auto* dir : {&dirs.app_data, &dirs.app_config, &dirs.download, &dirs.picture, &dirs.video,
                      &dirs.document, &dirs.app_cache}) {
        if (dir->empty()) {
            continue;
        }
        if (auto real = real_path(*dir)) {
            *dir = std::move(*real);
        }
    }
    // The copy brought along identities from the source object; clearing them keeps a second call
    // from listing them twice.
    dirs.private_directories.clear();
    // Built after the loop above, so it lies under the real location of app_data.
    const std::string website_data =
        dirs.app_data.empty() ? std::string()
                              : dirs.app_data + "/" + std::string(config::kWebsiteDataDirectoryName);
    for (const std::string* dir : std::array<const std::string*, 2>{&website_data, &dirs.app_cache}) {
        if (dir->empty()) {
            continue;
        }
        // A directory whose identity cannot be read is left out, so one created after this call is
        // not in the list until resolved() runs again.
        if (const auto identity = identity_of(*dir)) {
            dirs.private_directories.push_back(*identity);
        }
    }
    return dirs;
}

// A known variable without a directory gives an empty view, unlike the nullopt of an unknown name.
// The view points into this object and must not outlive it.
std::optional<std::string_view> BaseDirectories::lookup(std::string_view variable) const {
    const std::array<std::pair<std::string_view, const std::string*>, 7> table{{
        {"APPDATA", &app_data},
        {"APPCONFIG", &app_config},
        {"DOWNLOAD", &download},
        {"PICTURE", &picture},
        {"VIDEO", &video},
        {"DOCUMENT", &document},
        {"APPCACHE", &app_cache},
    }};
    for (const auto& [name, dir] : table) {
        if (name == variable) {
            return *dir;
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> resolve_path_pattern(std::string_view pattern,
                                                             const BaseDirectories& dirs) {
    std::string resolved;
    if (pattern.starts_with('$')) {
        const std::size_t end = std::min(pattern.find('/'), pattern.size());
        const std::string_view name = pattern.substr(1, end - 1);
        const auto dir = dirs.lookup(name);
        if (!dir) {
            return std::unexpected("unknown path variable $" + std::string(name));
        }
        const auto normal = normalize_absolute_path(*dir);
        // A base directory of "/" would turn "$X/**" into the whole file system.
        if (!normal || *normal == "/") {
            return std::unexpected("no usable directory for $" + std::string(name));
        }
        // Only the directory is escaped; the rest of the pattern has to keep its wildcards.
        resolved = escape_glob(*normal);
        resolved.append(pattern.substr(end));
    } else {
        resolved = pattern;
    }
    if (!resolved.starts_with('/')) {
        return std::unexpected("path pattern is not absolute: " + resolved);
    }
    // Requested paths are matched in normal form, so a pattern with dot components could only
    // match by accident of how it was written.
    if (has_dot_component(resolved)) {
        return std::unexpected("path pattern has dot components: " + resolved);
    }
    return resolved;
}

// Appends to the scope without clearing it, so several calls can build up one scope.
void add_scope_patterns(PathScope& scope, std::span<const std::string_view> allow,
                        std::span<const std::string_view> deny, const BaseDirectories& dirs) {
    for (const auto pattern : allow) {
        if (auto resolved = resolve_path_pattern(pattern, dirs)) {
            scope.allow.push_back(std::move(*resolved));
        }
    }
    for (const auto pattern : deny) {
        auto resolved = resolve_path_pattern(pattern, dirs);
        scope.deny.push_back(resolved ? std::move(*resolved) : std::string("/**"));
    }
    for (const auto& identity : dirs.private_directories) {
        // Repeated calls for one scope bring the same identities, so those already listed are
        // skipped.
        if (std::ranges::find(scope.denied_directories, identity) == scope.denied_directories.end()) {
            scope.denied_directories.push_back(identity);
        }
    }
}

} // namespace tessalune::bridge
