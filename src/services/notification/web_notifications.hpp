#pragma once

#include "services/notification/notifications.hpp"
#include "support/gobject_ptr.hpp"

#include <functional>
#include <memory>
#include <webkit2/webkit2.h>

namespace tessalune::services {

// The page's web notifications (`new Notification(…)` in the front end), raised through the
// notification home like every other: a click brings the window forward and reaches the page's
// onclick; the page's close() and a repeated tag withdraw the notification; one dismissed on the
// desktop is closed in the page. UI thread only.
class WebNotifications {
public:
    WebNotifications(WebKitWebView* view, std::shared_ptr<Notifications> notifications,
                     std::function<void()> bring_forward);
    // Takes the page's notifications still shown off the desktop.
    ~WebNotifications();
    WebNotifications(const WebNotifications&) = delete;
    WebNotifications& operator=(const WebNotifications&) = delete;

    struct State;

private:
    std::shared_ptr<State> m_state;
    SignalConnection m_signal;
};

} // namespace tessalune::services
