#pragma once

#include <filesystem>

namespace tessalune::services {

// "Show in folder" for a file: the desktop portal's OpenDirectory (it takes the file as a
// descriptor, so a sandboxed copy needs no access to the folder), else the file manager's
// ShowItems (which selects the file), else the folder itself through DesktopUrlOpener (the
// portal's OpenURI, then GIO). Each step is taken only when the one before fails, and why it
// failed is logged; the last failure is a Warn line. Asynchronous; UI thread.
void show_in_folder(const std::filesystem::path& file);

} // namespace tessalune::services
