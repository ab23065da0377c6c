#pragma once

#include <optional>
#include <string>

namespace tessalune {

// The canonical absolute path of an existing file: every symbolic link, "." and ".." resolved.
// Nullopt when the path (or a directory on the way) does not exist or cannot be searched.
std::optional<std::string> real_path(const std::string& path);

// Where an open descriptor really is, as the kernel knows it: the location of what was opened,
// whatever links led to it. Nullopt when the kernel names no path (a pipe, say).
std::optional<std::string> descriptor_path(int fd);

} // namespace tessalune
