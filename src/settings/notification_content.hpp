#pragma once

#include "bridge/app_handle.hpp"
#include "settings/settings_store.hpp"

namespace tessalune::settings {

// What of a message notification may reach the notification server: everything; the title (who
// wrote, or where) without the body; or only "New message". The rest of the notification (icon,
// group, tag) is kept.
bridge::Notification shown_content(bridge::Notification notification, NotificationContent content);

} // namespace tessalune::settings
