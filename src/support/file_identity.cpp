/*
 * Compares files by device and inode, and walks a path upwards to see whether it or a parent
 * matches a given directory.
 */
#include "support/file_identity.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace tessalune {

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool within_directories(std::span<const FileIdentity> directories, std::string_view path) {
    if (directories.empty() || !path.starts_with('/')) {
        return false;
    }
    // The path itself, then each directory above it up to the root.
    std::string prefix(path);
    // For /a/b this checks /a/b, /a and then the empty prefix, which stands for the root. Parts
    // that do not exist have no identity and are passed over.
    for (;;) {
        if (const auto identity = identity_of(prefix.empty() ? std::string("/") : prefix)) {
            if (std::ranges::find(directories, *identity) != directories.end()) {
                return true;
            }
        }
        const auto slash = prefix.rfind('/');
        if (slash == std::string::npos || prefix.empty()) {
            return false;
        }
        prefix.resize(slash);
    }
}

} // namespace tessalune
