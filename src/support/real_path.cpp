/*
 * Wraps two system calls that turn a name or an open descriptor into an absolute path, with each
 * failure reduced to nullopt.
 */
#include "support/real_path.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

namespace tessalune {

std::optional<std::string> real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::optional<std::string> descriptor_path(int fd) {
    std::array<char, PATH_MAX + 1> buffer{};
    const auto link = fmt::format("/proc/self/fd/{}", fd);
    const auto n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target silently, so a completely filled buffer counts as truncated.
    // Targets such as "pipe:[123]" lack the leading slash.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() || buffer[0] != '/') {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

} // namespace tessalune
