#include "bridge/user_files.hpp"

#include "support/file_identity.hpp"
#include "support/real_path.hpp"

#include <algorithm>

namespace tessalune::bridge {

namespace {

// The path bytes of a chosen item: a local path as given, a file URI decoded.
std::optional<std::string> local_path(const ChosenItem& item) {
    if (const auto* path = std::get_if<LocalPath>(&item)) {
        return path->bytes;
    }
    return chosen_path_text(item);
}

bool is_below(std::string_view path, std::string_view directory) {
    if (directory == "/") {
        return path.starts_with('/');
    }
    return path == directory || (path.starts_with(directory) && path[directory.size()] == '/');
}

} // namespace

void UserFiles::set_read_scope(PathScope scope) {
    std::lock_guard lock(m_mutex);
    m_read_scope = std::move(scope);
}

void UserFiles::remember(const std::vector<ChosenItem>& chosen, PickTarget target) {
    std::vector<std::string> locations;
    for (const auto& item : chosen) {
        const auto path = local_path(item);
        if (!path || path->find('\0') != std::string::npos) {
            continue;
        }
        // The real location, as the reader will see it on the opened descriptor.
        if (auto real = real_path(*path)) {
            locations.push_back(std::move(*real));
        }
    }
    std::lock_guard lock(m_mutex);
    auto& list = target == PickTarget::Directory ? m_directories : m_files;
    for (auto& location : locations) {
        if (std::ranges::find(list, location) == list.end()) {
            list.push_back(std::move(location));
        }
    }
}

bool UserFiles::admits(std::string_view real_location) const {
    std::lock_guard lock(m_mutex);
    const auto matches = [&](const std::string& pattern) { return path_matches(pattern, real_location); };
    // What the read scope denies stays denied inside a directory the user chose: choosing the
    // home folder must not hand the page the program's own files (the session among them).
    if (std::ranges::any_of(m_read_scope.deny, matches) ||
        within_directories(m_read_scope.denied_directories, real_location)) {
        return false;
    }
    if (std::ranges::find(m_files, real_location) != m_files.end() ||
        std::ranges::any_of(m_directories,
                            [&](const std::string& dir) { return is_below(real_location, dir); })) {
        return true;
    }
    return std::ranges::any_of(m_read_scope.allow, matches);
}

} // namespace tessalune::bridge
