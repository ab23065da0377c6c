#pragma once

#include <filesystem>

namespace tessalune {

// The installed program as the desktop starts it: $APPIMAGE when the program runs from an
// AppImage (the running file is a mount that goes away with the process), otherwise the real
// path of the running executable. Resolve it at start: once an update has replaced the file,
// the kernel's link names the old, deleted one.
std::filesystem::path running_executable();

} // namespace tessalune
