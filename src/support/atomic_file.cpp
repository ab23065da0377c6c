/*
 * Replaces files by writing a temporary sibling and renaming it over the target. The path-based
 * calls create the parent directories, open the last one and hand its descriptor to
 * replace_file_at, which does the work relative to that descriptor. Fixed content and piecewise
 * content share this one route, because writer_of wraps a string as a write callback.
 */
#include "support/atomic_file.hpp"

#include "support/file_descriptor.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/random.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tessalune {

namespace {

// Works from the top down by recursion: for /a/b/c with only /a present, it makes /a/b and then
// /a/b/c. The recursion ends at a directory that exists or at a path without a distinct parent.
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
    // Another process may create the directory after the check above, so EEXIST counts as success.
    // If the name belongs to something other than a directory, the caller's open with O_DIRECTORY
    // fails.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error_text(errno));
    }
    return {};
}

} // namespace

std::string temporary_name(const std::string& name) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto drawn = random_bytes<8>()) {
        bytes = *drawn;
    } else {
        // Uniqueness, not secrecy, is what matters here; O_EXCL catches a clash.
        const auto now = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(std::rand());
        std::memcpy(bytes.data(), &now, bytes.size());
    }
    // The name is cut to 64 bytes to leave room for the additions: a.json becomes .a.json. plus 16
    // hex digits plus .tmp.
    std::string out = "." + name.substr(0, 64) + ".";
    static constexpr char kHex[] = "0123456789abcdef";
    for (const auto byte : bytes) {
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out + ".tmp";
}

namespace {

// The lambda holds a view, not a copy, so the content must outlive the returned function. Both
// callers use it within one full expression.
std::function<std::expected<void, std::string>(int fd)> writer_of(std::string_view content) {
    return [content](int fd) -> std::expected<void, std::string> {
        if (!write_all(fd, content)) {
            return std::unexpected(os_error_text(errno));
        }
        return {};
    };
}

} // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content, mode_t mode) {
    return write_file_atomically(path, mode, writer_of(content));
}

std::expected<void, std::string>
write_file_atomically(const std::filesystem::path& path, mode_t mode,
                      const std::function<std::expected<void, std::string>(int fd)>& write) {
    // A bare file name has an empty parent path, which could not be opened; it stands for the
    // current directory.
    const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (auto made = make_parents(directory); !made) {
        return made;
    }
    const FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return std::unexpected(os_error_text(errno));
    }
    return replace_file_at(dir.get(), path.filename().string(), mode, write);
}

std::expected<void, std::string>
replace_file_at(int directory, const std::string& name, std::optional<mode_t> mode,
                const std::function<std::expected<void, std::string>(int fd)>& write) {
    // With a mode to set, no one else may open the file before it has that mode.
    const mode_t create_mode = mode ? 0600 : 0666;
    std::string temporary;
    FileDescriptor file;
    // Only a name clash is worth another try, with a fresh name and at most eight times; other
    // errors end the loop at once.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = temporary_name(name);
        file = FileDescriptor(::openat(directory, temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode));
        if (!file && errno != EEXIST) {
            return std::unexpected(os_error_text(errno));
        }
    }
    if (!file) {
        return std::unexpected(os_error_text(EEXIST));
    }
    // Callers build the error text before this runs, so a failing unlinkat cannot change the errno
    // they report.
    const auto abandon = [&](std::string error) -> std::expected<void, std::string> {
        ::unlinkat(directory, temporary.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    if (auto written = write(file.get()); !written) {
        return abandon(std::move(written.error()));
    }
    // All of this comes before the rename, so the target's name never points to a file with the
    // wrong mode or unflushed data. fchmod is needed because the umask can remove bits from a mode
    // given at creation.
    if ((mode && ::fchmod(file.get(), *mode) != 0) || ::fsync(file.get()) != 0 || file.close() != 0) {
        return abandon(os_error_text(errno));
    }
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
        return abandon(os_error_text(errno));
    }
    // The rename itself is durable only once the directory is on disk.
    ::fsync(directory);
    return {};
}

std::expected<void, std::string> replace_file_at(int directory, const std::string& name,
                                                 std::optional<mode_t> mode, std::string_view content) {
    return replace_file_at(directory, name, mode, writer_of(content));
}

} // namespace tessalune
