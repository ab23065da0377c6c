/*
 * Connects WebKit's page notifications to the program's own notifier, in both directions. The
 * view's show-notification signal raises one with an "Open" action and, if it was accepted, enters
 * it in the shared map of shown notifications. That map decides what later events may do: a click,
 * a dismissal or the page's own close acts only while the notification is still listed. Callbacks
 * hold the state weakly, so those arriving after its destruction have no effect.
 */
#include "services/notification/web_notifications.hpp"

#include "settings/notification_content.hpp"
#include "support/callback_guard.hpp"
#include "support/i18n.hpp"
#include "support/weak_user_data.hpp"

#include <map>

namespace tessalune::services {

struct WebNotifications::State {
    std::shared_ptr<Notifications> notifications;
    std::function<void()> bring_forward;
    // The page's notifications on screen, with the handle the notifier knows them by.
    std::map<WebKitNotification*, std::shared_ptr<DesktopNotifier::Handle>> shown;
};

namespace {

using WebState = WebNotifications::State;

// The page closed its notification, or replaced it through its tag: it leaves the screen.
void on_web_notification_closed(WebKitNotification* notification, gpointer data) {
    guard_callback("A page notification's end", [&] {
        auto state = peek_weak_user_data<WebState>(data);
        if (!state) {
            return;
        }
        const auto it = state->shown.find(notification);
        if (it == state->shown.end()) {
            return;
        }
        // The handle is copied before the entry that holds it goes. Erasing comes before
        // withdrawing, so a closed callback set off by the withdrawal no longer finds the
        // notification and cannot close it a second time.
        auto handle = it->second;
        state->shown.erase(it);
        state->notifications->withdraw(handle);
        g_object_unref(notification);
    });
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
    return guard_callback("A page notification", gboolean{TRUE}, [&]() -> gboolean {
        auto state = peek_weak_user_data<WebState>(data);
        if (!state) {
            // TRUE tells WebKit the notification has been handled, so it shows none of its own.
            return TRUE;
        }
        auto handle = std::make_shared<DesktopNotifier::Handle>();
        std::weak_ptr<WebState> weak = state;
        // Dismissed on the desktop: the page hears its onclose.
        handle->closed = [weak, notification] {
            auto current = weak.lock();
            // The captured pointer owns nothing; it is used only while the map lists it, since the
            // map's entry goes with a reference. Closing makes WebKit emit "closed", and
            // on_web_notification_closed then does the clearing up.
            if (current && current->shown.contains(notification)) {
                webkit_notification_close(notification);
            }
        };
        std::vector<DesktopNotifier::Action> actions{
            {"default", i18n::tr("Open"),
             [weak, notification] {
                 auto current = weak.lock();
                 if (!current || !current->shown.contains(notification)) {
                     return;
                 }
                 if (current->bring_forward) {
                     current->bring_forward();
                 }
                 webkit_notification_clicked(notification);
             },
             DesktopNotifier::ShownOn::Every, nullptr},
        };
        const char* title = webkit_notification_get_title(notification);
        const char* body = webkit_notification_get_body(notification);
        // The body is plain text; the notifier escapes it for servers that read markup.
        bridge::Notification raised;
        // WebKit may hand back null, from which a std::string must not be built.
        raised.title = title != nullptr ? title : "";
        raised.body = body != nullptr ? body : "";
        raised.icon = settings::kMessageIcon;
        raised.from_page = true;
        if (state->notifications->raise_web(raised, std::move(actions), handle)) {
            // Keeps the object alive while it is listed; on_web_notification_closed or the
            // destructor gives the reference back. A notification that was held back gets neither
            // reference nor entry.
            g_object_ref(notification);
            state->shown.emplace(notification, handle);
            g_signal_connect_data(notification, "closed", G_CALLBACK(on_web_notification_closed),
                                  new_weak_user_data(state), free_weak_closure_data<WebState>,
                                  GConnectFlags{});
        }
        return TRUE;
    });
}

} // namespace

WebNotifications::WebNotifications(WebKitWebView* view, std::shared_ptr<Notifications> notifications,
                                   std::function<void()> bring_forward)
    : m_state(std::make_shared<WebState>()) {
    m_state->notifications = std::move(notifications);
    m_state->bring_forward = std::move(bring_forward);
    m_signal = SignalConnection(
        view, g_signal_connect_data(view, "show-notification", G_CALLBACK(on_show_notification),
                                    new_weak_user_data(m_state), free_weak_closure_data<WebState>,
                                    GConnectFlags{}));
}

WebNotifications::~WebNotifications() {
    for (auto& [notification, handle] : m_state->shown) {
        m_state->notifications->withdraw(handle);
        g_object_unref(notification);
    }
    m_state->shown.clear();
}

} // namespace tessalune::services
