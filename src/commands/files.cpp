#include "commands/files.hpp"

#include "commands/commands.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessalune::commands {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path) {
    // A C path ends at the first NUL, which would silently read another file.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(os_error_text(errno));
    }
    // A regular file is read into a buffer one byte larger than its size, so the read that
    // reports the end needs no growth; anything else grows by doubling.
    std::size_t capacity = 64 * 1024;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
        capacity = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::vector<std::uint8_t> bytes(capacity);
    std::size_t size = 0;
    for (;;) {
        if (size == bytes.size()) {
            bytes.resize(bytes.size() * 2);
        }
        const auto n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    bytes.resize(size);
    return bytes;
}

void bind_file_commands(bridge::CommandRegistry& registry) {
    registry.bind_async(
        "read_dropped_file",
        [](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
            auto path = args.take_text("path");
            // Named, not a temporary: g++ 12 can destroy temporaries of a co_await expression twice.
            auto job = [path] { return read_whole_file(path); };
            auto result = co_await context.runtime->run_blocking(std::move(job));
            if (!result) {
                co_return bridge::reply_error(fmt::format("Failed to read {}: {}", path, result.error()));
            }
            if (!*result) {
                co_return bridge::reply_error(fmt::format("Failed to read {}: {}", path, result->error()));
            }
            co_return bridge::reply_bytes(**result);
        });
}

} // namespace tessalune::commands
