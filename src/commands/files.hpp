#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tessalune::commands {

// Reads the whole file at path, verbatim (relative paths against the working directory). The
// error is the system's description with its error number, e.g.
// "No such file or directory (os error 2)".
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::string& path);

// Reads an open descriptor from its current position to the end; errors as above. A descriptor
// opened with O_NONBLOCK on a pipe or device is waited for, within bounds of time and size.
std::expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd);

} // namespace tessalune::commands
