#include "settings/notification_content.hpp"

#include "support/i18n.hpp"

namespace tessalune::settings {

bridge::Notification shown_content(bridge::Notification notification, NotificationContent content) {
    switch (content) {
    case NotificationContent::SenderAndMessage:
        break;
    case NotificationContent::SenderOnly:
        notification.body.clear();
        break;
    case NotificationContent::Nothing:
        notification.title = i18n::tr("New message");
        notification.body.clear();
        // A picture the page chose (a sender's avatar) would tell what the text withholds.
        notification.icon = kMessageIcon;
        break;
    }
    return notification;
}

} // namespace tessalune::settings
