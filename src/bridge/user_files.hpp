#pragma once

#include "bridge/file_dialog.hpp"
#include "bridge/path_scope.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::bridge {

// The files a page may read by path outside the fs commands: those the user chose in a file
// dialog during this run, and those in the read scope. A page learns a local path legitimately
// only from a dialog (dropped files reach it as web File objects), so a path it did not get
// that way is one it guessed, and reading it would hand the page any file of the user's.
// Shared by the dialogs, which remember, and the readers, which ask; safe from any thread.
class UserFiles {
public:
    // Scope patterns must be built from real directories, as for the fs commands.
    void set_read_scope(PathScope scope);

    // Remembers the real locations of what the user chose: each file, or with
    // PickTarget::Directory each directory and everything below it. Items that are not local
    // paths, or no longer exist, are left out.
    void remember(const std::vector<ChosenItem>& chosen, PickTarget target);

    // Whether the file at this real location (see descriptor_path) may be read. The read
    // scope's deny patterns hold even for what the user chose.
    bool admits(std::string_view real_location) const;

private:
    mutable std::mutex m_mutex;
    PathScope m_read_scope;
    std::vector<std::string> m_files;
    std::vector<std::string> m_directories;
};

} // namespace tessalune::bridge
