#pragma once

#include "services/service_router.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::services {

// Asks the session bus's notification service what it can do. capabilities must be called on
// the UI thread; done runs later on the UI thread with the service's capability list, or
// nullopt when no notification service answers.
class NotificationServer {
public:
    using CapabilitiesFn = std::move_only_function<void(std::optional<std::vector<std::string>>)>;
    virtual ~NotificationServer() = default;
    virtual void capabilities(CapabilitiesFn done) = 0;
};

// plugin:notification|notify, is_permission_granted and request_permission. Notifications go
// to the notification home through AppHandle::notify, as the sync's do, marked as the page's so
// that a flood of them is coalesced; `chat` and `actions` ask for the buttons whose presses come
// back as events. Permission is granted exactly when a notification service answers on the
// session bus.
void register_notification_routes(ServiceRouter& router, std::shared_ptr<NotificationServer> server);

} // namespace tessalune::services
