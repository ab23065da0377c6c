#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tessalune {

// A name for a temporary file beside name: hidden, so file managers do not show it while it
// exists, and random enough that creating it with O_EXCL rarely has to try again.
std::string temporary_name(const std::string& name);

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

// The core of both: replaces the entry name of the open directory directory. The temporary file
// is created beside it under a fresh random name (never following a link), filled by write,
// given mode (or, without one, the mode a new file gets under the umask), flushed, and renamed
// over name; the directory is flushed last. Used directly where the directory was opened and
// checked first, so that no path is looked up twice.
std::expected<void, std::string>
replace_file_at(int directory, const std::string& name, std::optional<mode_t> mode,
                const std::function<std::expected<void, std::string>(int fd)>& write);

std::expected<void, std::string> replace_file_at(int directory, const std::string& name,
                                                 std::optional<mode_t> mode, std::string_view content);

} // namespace tessalune
