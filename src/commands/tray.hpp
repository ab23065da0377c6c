#pragma once

#include <atomic>

namespace tessalune::commands {

// Whether closing the main window hides it to the tray (true) or closes it for real.
// Process-wide, initially true; the tray's quit item clears it.
extern std::atomic<bool> MINIMIZE_TO_TRAY;

} // namespace tessalune::commands
