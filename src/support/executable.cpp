/*
 * Finds the program's own path: an absolute APPIMAGE first, then the /proc/self/exe link, and a
 * bare command name if that cannot be read.
 */
#include "support/executable.hpp"

#include <cstdlib>
#include <system_error>

namespace tessalune {

std::filesystem::path running_executable() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] == '/') {
        return appimage;
    }
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return "tessalune-desktop";
    }
    return path;
}

} // namespace tessalune
