#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune {

// Reads an open descriptor from its current position to the end. A regular file larger than
// 128 MiB is refused, and so is a pipe or device that yields more than 64 MiB or leaves a read
// waiting for 10 s (a descriptor opened with O_NONBLOCK is waited for within that bound). The
// error is the system's description with its error number, e.g. "File too large (os error 27)".
std::expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd);

// Writes all of data, however many writes it takes (EINTR retried). False with errno set when a
// write fails.
bool write_all(int fd, std::string_view data);

} // namespace tessalune
