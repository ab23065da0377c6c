#pragma once

#include "bridge/base_directories.hpp"

#include <filesystem>

namespace tessalune::shell {

// Makes a directory of the shell's (and its missing parents), kept to its owner (mode 0700): it
// holds the user's session, settings or log. Something else in its place that is not a
// directory (a file an earlier version let the page write under the directory's name) is moved
// aside under a new name with one Warn line, so that nothing of the user's is lost and the
// shell's own files can be saved again. A symbolic link to a directory is the user's choice and
// is kept. Problems are logged once each; nothing fails.
void make_own_directory(const std::filesystem::path& dir);

// The shell's own directories, made at start before the page loads: the application's config,
// data and cache directories and the website data directory inside the data directory. The page
// may then fill them but never create or replace them (their roots are not the page's).
void make_own_directories(const bridge::BaseDirectories& dirs);

} // namespace tessalune::shell
