/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked or be
 * interrupted; an empty span succeeds without a call.
 */
#include "support/random.hpp"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace tessalune {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Part of bytes may be filled by now, so callers must not use the buffer after an
            // error.
            return std::unexpected(std::string("failed to draw random bytes: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace tessalune
