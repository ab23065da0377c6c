#pragma once

#include "bridge/app_handle.hpp"
#include "settings/settings_store.hpp"

namespace tessalune::settings {

// The program's own icon, which every message notification shows unless the page chose another.
inline constexpr const char* kMessageIcon = "tessalune";

// What of a message notification may reach the notification server: everything; the title (who
// wrote, or where) without the body; or only "New message" with the program's own icon. The rest
// of the notification (group, tag, chats, buttons asked for) is kept.
bridge::Notification shown_content(bridge::Notification notification, NotificationContent content);

} // namespace tessalune::settings
