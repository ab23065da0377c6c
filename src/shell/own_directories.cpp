/*
 * Puts each directory in place in steps: a non-directory found under the name is renamed away, the
 * directory and its missing parents are created, and a mode that lets in group or others is
 * narrowed to 0700. Failures go to the log and callers get no result.
 */
#include "shell/own_directories.hpp"

#include "config/website_data.hpp"
#include "support/logging.hpp"
#include "support/no_replace.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>

namespace tessalune::shell {

namespace {

// Moves what stands in a directory's place to the first free "<name>.not-a-directory[.N]".
void move_aside(const std::filesystem::path& dir) {
    // The first try has no number, then come .1 up to .99. A name already taken gives EEXIST and
    // leads to the next one; another error ends the search.
    for (int n = 0; n < 100; ++n) {
        const auto aside = std::filesystem::path(dir.string() + ".not-a-directory" +
                                                 (n == 0 ? std::string() : fmt::format(".{}", n)));
        const auto moved = rename_no_replace(dir, aside);
        if (moved) {
            logging::warn(logging::Target::Desktop, fmt::format("{} was not a directory; moved it to {}",
                                                                dir.string(), aside.string()));
            return;
        }
        if (moved.error() != EEXIST) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("{} is not a directory and cannot be moved: {}", dir.string(),
                                      os_error_text(moved.error())));
            return;
        }
    }
}

} // namespace

void make_own_directory(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return;
    }
    struct stat info {};
    // stat follows links, so a link to a directory passes as one and stays. The lstat further down
    // does not, so the mode of a link's target is left alone.
    if (::stat(dir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        move_aside(dir);
    }
    // Succeeds on an existing directory without changing its mode, hence the separate mode check
    // afterwards.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Cannot create the directory {}: {}", dir.string(), os_error_text(errno)));
        return;
    }
    // An older version, or another program, may have made it with a looser mode.
    if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0 &&
        ::chmod(dir.c_str(), 0700) != 0) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Cannot make {} private: {}", dir.string(), os_error_text(errno)));
    }
}

void make_own_directories(const bridge::BaseDirectories& dirs) {
    make_own_directory(dirs.app_config);
    make_own_directory(dirs.app_data);
    // An empty data path joined with the name would give a relative path, created under the
    // working directory.
    if (!dirs.app_data.empty()) {
        make_own_directory(std::filesystem::path(dirs.app_data) / config::kWebsiteDataDirectoryName);
    }
    make_own_directory(dirs.app_cache);
}

} // namespace tessalune::shell
