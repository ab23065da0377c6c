/*
 * Creates a directory path where needed and hands back an open descriptor only after owner and
 * mode pass. The checks and the mode change go through that descriptor, so they concern the very
 * directory the caller receives, even if the path is renamed meanwhile.
 */
#include "support/private_directory.hpp"

#include "support/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessalune {

std::expected<FileDescriptor, std::string> open_private_directory(const std::filesystem::path& path) {
    const auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("the directory {} {}", path.string(), why));
    };
    if (!path.is_absolute()) {
        return fail("is not an absolute path");
    }
    // Each missing component is made private; existing parents are left as they are.
    std::filesystem::path made;
    for (const auto& part : path) {
        made /= part;
        // EEXIST is the normal case for existing parents, "/" included; a component that exists
        // but is no directory makes a later mkdir or the open fail.
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(fmt::format("cannot be created: {}", os_error_text(errno)));
        }
    }
    FileDescriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        return fail(fmt::format("cannot be opened: {}", os_error_text(errno)));
    }
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) {
        return fail(fmt::format("cannot be examined: {}", os_error_text(errno)));
    }
    if (info.st_uid != ::geteuid()) {
        return fail("belongs to another user");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail("is writable by other users");
    }
    // Only group and other bits go: 0755 becomes 0700, while 0775 was already refused above as
    // group-writable.
    if ((info.st_mode & 077) != 0 && ::fchmod(dir.get(), info.st_mode & 0700) != 0) {
        return fail(fmt::format("cannot be made private: {}", os_error_text(errno)));
    }
    return dir;
}

} // namespace tessalune
