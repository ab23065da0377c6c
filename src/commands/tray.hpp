#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessalune::commands {

// Whether closing the main window hides it to the tray (true) or closes it for real.
// Process-wide, initially true; the tray's quit item clears it.
extern std::atomic<bool> MINIMIZE_TO_TRAY;

// The identifier of the program's one tray icon in the shell's registry.
inline constexpr std::string_view kMainTrayId = "main";

// The tray tooltip for an unread count: the application name alone for none, otherwise the
// count after an em dash, with a singular ending for exactly one message.
std::string unread_text(std::uint32_t count);

} // namespace tessalune::commands
