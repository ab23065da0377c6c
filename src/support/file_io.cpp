#include "support/file_io.hpp"

#include "support/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessalune {

namespace {

// What a file that is not a regular one (a pipe, a socket, a device) may yield, and how long it
// may keep a blocking-pool thread waiting for its next bytes.
constexpr std::size_t kSpecialFileLimit = std::size_t{64} << 20;
// The largest regular file a page may read whole. Its bytes reach the page in memory, several
// times over on the way (base64, then an array), so an unbounded read of a large file could
// exhaust the machine's memory.
constexpr std::size_t kRegularFileLimit = std::size_t{128} << 20;
constexpr int kSpecialFileWaitMs = 10'000;

} // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    const bool regular = S_ISREG(info.st_mode);
    if (regular && static_cast<std::uint64_t>(info.st_size) > kRegularFileLimit) {
        return std::unexpected(os_error_text(EFBIG));
    }
    // A regular file is read into a buffer one byte larger than its size, so the read that
    // reports the end needs no growth; anything else grows by doubling, up to a bound, so that a
    // device without an end (/dev/zero) is refused instead of exhausting memory.
    std::size_t capacity = regular ? static_cast<std::size_t>(info.st_size) + 1 : 64 * 1024;
    std::vector<std::uint8_t> bytes(capacity);
    std::size_t size = 0;
    for (;;) {
        if (size == bytes.size()) {
            // A regular file that grows while it is read is held to the same bound.
            if (bytes.size() > (regular ? kRegularFileLimit : kSpecialFileLimit - 1)) {
                return std::unexpected(os_error_text(EFBIG));
            }
            bytes.resize(regular ? std::min(bytes.size() * 2, kRegularFileLimit + 1) : bytes.size() * 2);
        }
        const auto n = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN && !regular) {
                // A pipe or device with nothing to read yet: wait for it, but not forever.
                pollfd watched{fd, POLLIN, 0};
                const int ready = ::poll(&watched, 1, kSpecialFileWaitMs);
                if (ready > 0) {
                    continue;
                }
                if (ready == 0) {
                    return std::unexpected(os_error_text(ETIMEDOUT));
                }
                if (errno == EINTR) {
                    continue;
                }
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

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace tessalune
