/*
 * Renames without replacing, leaving the check to the kernel where possible and otherwise looking
 * before a plain rename.
 */
#include "support/no_replace.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace tessalune {

std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    // These two can mean that the flag or the call is unsupported; other errors, EEXIST among
    // them, are final.
    if (errno != EINVAL && errno != ENOSYS) {
        return std::unexpected(errno);
    }
    // The file system cannot refuse to replace by itself.
    struct stat existing {};
    // lstat also counts a dangling symbolic link as existing.
    if (::lstat(to.c_str(), &existing) == 0) {
        return std::unexpected(EEXIST);
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

} // namespace tessalune
