#pragma once

#include "bridge/app_handle.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::services {

// Raises desktop notifications on the freedesktop Notifications service of the session bus
// (GDBus), and reports a click on one of them: when the service says the default action of a
// notification raised here was invoked, on_activate runs.
//
// Every method is for the UI thread, whose main context also runs the replies and signals.
// Nothing waits: the bus connection is made on first use, a notification raised before it is
// ready goes out once it is, and every failure (no session bus, no notification service, a
// refused call) is logged once and dropped. Notifications go out with the service's default timeout and
// urgency. One with a tag replaces the one raised before it with the same tag (the service's
// replaces_id), so a tag shows at most one notification; withdraw(tag) takes it off the desktop.
class DesktopNotifier {
public:
    using ActivateFn = std::function<void()>;

    // Which services a button is shown on, by the capabilities they list when the
    // notification goes out.
    enum class ShownOn {
        // Every service (a click, or a button that servers without "actions" simply leave out).
        Every,
        // Services that list "actions".
        Actions,
        // Services that list "actions" but not "inline-reply": the stand-in for a reply field.
        ActionsWithoutInlineReply,
        // Services that list "inline-reply": the key goes out as "inline-reply" with a
        // placeholder text, and the text typed comes in NotificationReplied.
        InlineReply,
    };
    // A button of one notification: the key the service reports, the label it shows, and what
    // a press does (on the UI thread); an inline reply hands its text to `reply` instead.
    struct Action {
        std::string key;
        std::string label;
        std::function<void()> run;
        ShownOn shown_on = ShownOn::Every;
        std::function<void(std::string text)> reply = nullptr;
    };
    // Where a notification raised with actions stands: withdraw() takes it off the screen, and
    // the notifier calls `closed` once the service says it is gone (dismissed, expired or
    // withdrawn). Shared by the caller and the notifier; UI thread only.
    struct Handle {
        std::function<void()> closed;
    };

    explicit DesktopNotifier(ActivateFn on_activate);
    // Unsubscribes from the service's signals; replies still on their way find nothing.
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    void notify(const bridge::Notification& notification);
    // Raises a notification whose buttons are `actions` instead of the default click. "default"
    // as a key is the click on the notification itself. `category` is the freedesktop
    // category hint ("transfer.complete", …); messages are "im.received".
    void notify(const bridge::Notification& notification, std::vector<Action> actions,
                std::shared_ptr<Handle> handle = nullptr, std::string_view category = "im.received");
    // Takes a notification raised with this handle off the screen; one still on its way is
    // not raised at all.
    void withdraw(const std::shared_ptr<Handle>& handle);
    void withdraw(std::string_view tag);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::services
