#pragma once

#include "bridge/app_handle.hpp"
#include "services/notification/notifications.hpp"
#include "shell/desktop.hpp"

#include <memory>

namespace tessalune::shell {

// The application as command bodies and the sync service see it, from any thread. It holds the
// application weakly and reaches it only on the UI thread, where the application ends, so a
// late call after shutdown finds nothing and does nothing. Window work is carried to the UI
// thread and gets the window view there.
class DesktopHandle : public bridge::AppHandle {
public:
    explicit DesktopHandle(std::weak_ptr<Desktop> desktop);

    void emit(std::string_view event, const Json& payload) override;
    void run_on_main(std::move_only_function<void(bridge::WindowView&)> fn) override;
    void notify(const bridge::Notification& notification) override;
    void withdraw_notification(std::string_view tag) override;
    void exit(int status) override;
    void restart() override;

    // The notification home the sync's and the page's notifications go through, for the shell's
    // own notifications (downloads, the page's web notifications). UI thread only.
    const std::shared_ptr<services::Notifications>& notifications() const { return m_notifications; }

private:
    std::weak_ptr<Desktop> m_desktop;
    // Used on the UI thread only; shared so that the hand-over to that thread keeps it alive.
    std::shared_ptr<services::Notifications> m_notifications;
};

} // namespace tessalune::shell
