#pragma once

#include "bridge/app_handle.hpp"
#include "services/notification/desktop_notifier.hpp"
#include "services/notification/notification_rules.hpp"
#include "services/notification/portal_notifier.hpp"
#include "support/json.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::services {

// The one home of the program's desktop notifications: every notification is raised, replaced,
// coalesced, reduced to the user's content level, given its buttons and withdrawn here. Its
// callers: the sync's new-message notification and the page's plugin:notification|notify
// (through AppHandle::notify), the page's web notifications (WebNotifications) and the
// downloads. A button's press reaches the front end as an event. UI thread only.
class Notifications {
public:
    // What the home needs of the application around it, on the UI thread.
    struct Host {
        // Brings the main window to the user, hidden to the tray or not.
        std::function<void()> present_main_window;
        // Emits an event to the front end (held by the page channel while none is loaded).
        std::function<void(std::string_view event, const Json& payload)> emit;
        // Whether a front-end document is loaded in the main window now.
        std::function<bool()> front_end_loaded;
    };

    explicit Notifications(Host host);
    ~Notifications();
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    // A message notification (the sync's, the page's notify): reduced to the content level,
    // coalesced when the page raised it, and given the buttons it asks for where allowed.
    void raise(const bridge::Notification& notification);

    // A web notification of the page with its own buttons and handle; false when a flood held it
    // back for the next summary (it is then never shown).
    bool raise_web(const bridge::Notification& notification, std::vector<DesktopNotifier::Action> actions,
                   std::shared_ptr<DesktopNotifier::Handle> handle);

    // A download's notification ("transfer.complete", "transfer.error"), coalesced with the
    // other downloads. `summary_actions` are the buttons of their summary; the downloads give
    // the same ones every time.
    void raise_download(const bridge::Notification& notification,
                        std::vector<DesktopNotifier::Action> actions, std::string_view category,
                        std::vector<DesktopNotifier::Action> summary_actions);

    void withdraw(std::string_view tag);
    void withdraw(const std::shared_ptr<DesktopNotifier::Handle>& handle);

    // A front-end document has loaded in the main window: replies held for it go out now.
    void front_end_loaded();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::services
