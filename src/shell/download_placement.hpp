#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tessalune::shell {

// Where a finished download lands, and whether it would run when opened. Blocking file work:
// called on the file-I/O pool, never on the UI thread.

// The Downloads directory as the page's $DOWNLOAD scope knows it (XDG_DOWNLOAD_DIR, then
// user-dirs.dirs, then ~/Downloads), so a download never lands where that scope does not look;
// the home directory when user-dirs.dirs disables it.
std::filesystem::path downloads_directory();

// Where a finished file went: telling whether it would run, making the Downloads directory and
// moving the file there under the first free form of its name, which across file systems is a
// copy of the whole file.
struct Placement {
    std::expected<std::filesystem::path, std::string> moved;
    bool runs = false;
};
Placement place_download(const std::filesystem::path& written, const std::string& name);

} // namespace tessalune::shell
