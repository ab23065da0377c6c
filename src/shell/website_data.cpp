#include "shell/website_data.hpp"

#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <vector>

namespace tessalune::shell {

namespace {

namespace fs = std::filesystem;

// Creates the directory (and its parents) and keeps it to its owner: cookies are the user's
// session, and the directory may have been made by an older version with a looser mode.
void make_private_directory(const fs::path& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        logging::warn(logging::Target::Desktop, fmt::format("Cannot create the website data directory {}: {}",
                                                            dir.string(), os_error_text(errno)));
        return;
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Cannot make {} private: {}", dir.string(), os_error_text(errno)));
    }
}

} // namespace

WebsiteDataDirectories WebsiteDataDirectories::for_application(std::string_view identifier,
                                                               std::string_view executable) {
    const fs::path data_home = g_get_user_data_dir();
    const fs::path cache_home = g_get_user_cache_dir();
    WebsiteDataDirectories directories;
    directories.data = data_home / identifier;
    directories.cache = cache_home / identifier;
    // Only a plain name can be an old directory: never the data home itself or its parent.
    if (!executable.empty() && executable != "." && executable != ".." && executable != identifier &&
        executable.find('/') == std::string_view::npos) {
        directories.old_data = data_home / executable;
        directories.old_cache = cache_home / executable;
    }
    return directories;
}

void move_website_data(const fs::path& from, const fs::path& to) {
    std::error_code error;
    if (from == to || !fs::is_directory(fs::symlink_status(from, error))) {
        return;
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(from, error)) {
        const auto target = to / entry.path().filename();
        std::error_code missing;
        if (fs::exists(fs::symlink_status(target, missing))) {
            left.push_back(entry.path().filename().string());
            continue;
        }
        // A rename, never a copy: the data stays whole and on the same file system.
        if (std::rename(entry.path().c_str(), target.c_str()) != 0) {
            left.push_back(entry.path().filename().string() + " (" + os_error_text(errno) + ")");
        }
    }
    if (error) {
        logging::warn(logging::Target::Desktop, fmt::format("Cannot read the old website data in {}: {}",
                                                            from.string(), error.message()));
        return;
    }
    if (!left.empty()) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Website data left in {}: {}", from.string(), fmt::join(left, ", ")));
        return;
    }
    fs::remove(from, error);
    logging::info(logging::Target::Desktop,
                  fmt::format("Moved the website data from {} to {}", from.string(), to.string()));
}

WebKitWebContext* new_web_context(const WebsiteDataDirectories& directories) {
    make_private_directory(directories.data);
    make_private_directory(directories.cache);
    // Before the engine opens anything, so the data it finds is the user's own session.
    move_website_data(directories.old_data, directories.data);
    move_website_data(directories.old_cache, directories.cache);

    auto manager =
        adopt(webkit_website_data_manager_new("base-data-directory", directories.data.c_str(),
                                              "base-cache-directory", directories.cache.c_str(), nullptr));
    const auto cookies = directories.data / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return webkit_web_context_new_with_website_data_manager(manager.get());
}

} // namespace tessalune::shell
