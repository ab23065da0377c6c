#pragma once

#include <expected>
#include <filesystem>

namespace tessalune {

// Renames `from` to `to` only when nothing exists at `to`, atomically where the file system can
// (renameat2 with RENAME_NOREPLACE); elsewhere it looks first, which is enough for a directory
// that only this program changes. The error is an errno value: EEXIST when `to` exists.
std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

} // namespace tessalune
