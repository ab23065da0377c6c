#pragma once

#include "support/file_descriptor.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace tessalune {

// Opens a directory that only this user may change, creating it (and missing parents) with mode
// 0700. An existing directory must belong to this user and be writable by nobody else; its
// group and other bits are then cleared. Refused otherwise, and when the last component is a
// symbolic link: another user who could swap files in it could swap what is verified for what
// is used. The error says which directory and why.
std::expected<FileDescriptor, std::string> open_private_directory(const std::filesystem::path& path);

} // namespace tessalune
