#pragma once

#include "services/notification/desktop_notifier.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessalune::shell {

// Notifications of one kind (downloads, the page's own) raised through a tab::BurstLimit: a few
// at once reach the desktop, the rest of a burst become one summary, "and 297 more downloads",
// which replaces the kind's previous summary. UI thread only.
class NotificationBurst {
public:
    struct Summary {
        // The kind, for the summary's tag ("downloads").
        std::string kind;
        // The summary's text for the count held back, in the user's language.
        std::function<std::string(unsigned long held)> title;
        std::string category;
        std::vector<services::DesktopNotifier::Action> actions;
    };

    NotificationBurst(std::shared_ptr<services::DesktopNotifier> notifier, Summary summary);
    // A summary still due is dropped with the burst.
    ~NotificationBurst();
    NotificationBurst(const NotificationBurst&) = delete;
    NotificationBurst& operator=(const NotificationBurst&) = delete;

    // Raises the notification now (true), or counts it into the next summary (false).
    bool notify(const bridge::Notification& notification,
                std::vector<services::DesktopNotifier::Action> actions,
                std::shared_ptr<services::DesktopNotifier::Handle> handle, std::string_view category);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::shell
