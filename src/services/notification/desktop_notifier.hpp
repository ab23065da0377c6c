#pragma once

#include "bridge/app_handle.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace tessalune::services {

// Raises desktop notifications on the freedesktop Notifications service of the session bus
// (GDBus), and reports a click on one of them: when the service says the default action of a
// notification raised here was invoked, on_activate runs.
//
// Every method is for the UI thread, whose main context also runs the replies and signals.
// Nothing waits: the bus connection is made on first use, a notification raised before it is
// ready goes out once it is, and every failure (no session bus, no notification service, a
// refused call) is dropped. Notifications go out with the service's default timeout and
// urgency. One with a tag replaces the one raised before it with the same tag (the service's
// replaces_id), so a tag shows at most one notification; withdraw() takes it off the desktop.
class DesktopNotifier {
public:
    using ActivateFn = std::function<void()>;

    explicit DesktopNotifier(ActivateFn on_activate);
    // Unsubscribes from the service's signals; replies still on their way find nothing.
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    void notify(const bridge::Notification& notification);
    void withdraw(std::string_view tag);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::services
