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
        break;
    }
    return notification;
}

} // namespace tessalune::settings
