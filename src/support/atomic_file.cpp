#include "support/atomic_file.hpp"

#include "support/file_io.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tessalune {

namespace {

std::expected<void, std::string> make_parents(const std::filesystem::path& directory) {
    std::error_code error;
    if (std::filesystem::is_directory(directory, error)) {
        return {};
    }
    if (directory.has_parent_path() && directory.parent_path() != directory) {
        if (auto made = make_parents(directory.parent_path()); !made) {
            return made;
        }
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error_text(errno));
    }
    return {};
}

} // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content, mode_t mode) {
    return write_file_atomically(path, mode, [content](int fd) -> std::expected<void, std::string> {
        if (!write_all(fd, content)) {
            return std::unexpected(os_error_text(errno));
        }
        return {};
    });
}

std::expected<void, std::string>
write_file_atomically(const std::filesystem::path& path, mode_t mode,
                      const std::function<std::expected<void, std::string>(int fd)>& write) {
    const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (auto made = make_parents(directory); !made) {
        return made;
    }
    std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(os_error_text(errno));
    }
    const auto fail = [&](std::string error) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto written = write(fd); !written) {
        return fail(std::move(written.error()));
    }
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        return fail(os_error_text(errno));
    }
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(os_error_text(code));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(os_error_text(code));
    }
    // The rename itself is durable only once the directory is on disk.
    if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace tessalune
