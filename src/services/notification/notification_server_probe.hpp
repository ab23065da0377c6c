#pragma once

#include "services/notification/notification_routes.hpp"

namespace tessalune::services {

// Asks org.freedesktop.Notifications on the session bus for its capabilities (GetCapabilities),
// which a notification service that is installed but not yet running is started to answer.
// UI thread.
class NotificationServerProbe : public NotificationServer {
public:
    void capabilities(CapabilitiesFn done) override;
};

} // namespace tessalune::services
