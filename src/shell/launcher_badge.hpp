#pragma once

#include <cstdint>
#include <gio/gio.h>
#include <string_view>

namespace tessalune::shell {

// The D-Bus side of the launcher badge: docks and task managers (and the desktop's own dash)
// listen for com.canonical.Unity.LauncherEntry.Update and draw its "count" on the launcher of
// the desktop entry named in the signal.
inline constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr const char* kLauncherEntryPath = "/com/tessalune/app/LauncherEntry";

// Sends the unread count as the badge of the installed desktop entry desktop_id (its file name,
// "….desktop"): shown for a count above 0, hidden at 0. A signal to every listener; nothing
// waits, and a failed send only leaves the old badge. Without a connection nothing happens.
void send_launcher_count(GDBusConnection* connection, std::string_view desktop_id, std::uint32_t count);

} // namespace tessalune::shell
