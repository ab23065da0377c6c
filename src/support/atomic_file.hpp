#pragma once

#include <expected>
#include <filesystem>
#include <functional>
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

// The same for content that is produced piece by piece: write fills the temporary file through
// its descriptor and reports its own failure, which is passed on as it is.
std::expected<void, std::string>
write_file_atomically(const std::filesystem::path& path, mode_t mode,
                      const std::function<std::expected<void, std::string>(int fd)>& write);

} // namespace tessalune
