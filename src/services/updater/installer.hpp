#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tessalune::services::updater {

// How the running program was installed, which decides how an update is put in place.
enum class InstallKind {
    // A single self-contained file named by $APPIMAGE: replaced in place.
    AppImage,
    // Installed by the system's package manager: the package goes to PackageKit.
    Package,
    // Anything else (a build tree, /usr/local, a sandbox store): not updated in place.
    Unsupported,
};

struct InstallTarget {
    InstallKind kind = InstallKind::Unsupported;
    // The AppImage file to replace.
    std::filesystem::path appimage;
    // Why an unsupported installation cannot be updated, for the rejection text.
    std::string reason;
};

// Looks at $APPIMAGE, the sandbox markers and where the running executable lives.
InstallTarget detect_install_target();

// Replaces the file atomically with a copy of the verified one (read from its start), keeping
// the old file's permission bits: the old file stays whole until the new one is complete.
std::expected<void, std::string> replace_file_atomically(int verified, const std::filesystem::path& target);

// Hands the package file to PackageKit's InstallFiles on the system bus and waits for the
// transaction to finish (the administrator's authorisation prompt included), at most timeout.
// Blocks the calling thread, which must not be the UI thread.
std::expected<void, std::string> install_with_packagekit(const std::filesystem::path& package,
                                                         std::chrono::milliseconds timeout);

// A downloaded file that passed verification: the descriptor it was verified through, and its
// name in the private cache directory.
struct VerifiedFile {
    int fd = -1;
    std::filesystem::path path;
};

// Installs a verified update the way the target calls for.
std::expected<void, std::string> install_update(const InstallTarget& target, const VerifiedFile& verified);

} // namespace tessalune::services::updater
