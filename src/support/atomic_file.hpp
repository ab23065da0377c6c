#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tessalune {

// Replaces the file at path with content so that a crash or power loss leaves either the old
// file or the new one, never a mix: the content goes to a temporary file in the same directory,
// is flushed to disk, and is renamed over the target; the directory is flushed last. Missing
// parent directories are created (mode 0700, as for per-user application directories). The
// error is the system's description of the failing step.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content, mode_t mode);

} // namespace tessalune
