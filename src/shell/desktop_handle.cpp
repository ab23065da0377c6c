#include "shell/desktop_handle.hpp"

#include "config/app_config.hpp"
#include "runtime/main_thread.hpp"
#include "shell/window.hpp"

namespace tessalune::shell {

namespace {

// The application's windows and trays as the UI thread lends them to a run_on_main function.
class DesktopWindowView final : public bridge::WindowView {
public:
    explicit DesktopWindowView(Desktop& desktop) : m_desktop(desktop) {}

    std::optional<bool> main_window_focused() override {
        if (auto* window = main_window()) {
            return window->is_focused();
        }
        return std::nullopt;
    }

    void show_main_window() override {
        if (auto* window = main_window()) {
            window->show();
        }
    }

    void hide_main_window() override {
        if (auto* window = main_window()) {
            window->hide();
        }
    }

    void focus_main_window() override {
        if (auto* window = main_window()) {
            window->focus();
        }
    }

    bridge::TrayController* tray(std::string_view id) override { return m_desktop.tray_controller(id); }

    void set_unread_count(std::uint32_t count) override { m_desktop.set_unread_count(count); }

    void save_window_state(std::uint32_t flags, SaveDone done) override {
        m_desktop.save_window_states(flags, std::move(done));
    }

    void restore_window_state(std::string_view label, std::uint32_t flags, RestoreDone done) override {
        m_desktop.restore_window_state(label, flags, std::move(done));
    }

private:
    Window* main_window() { return m_desktop.window(config::kMainWindowLabel); }

    Desktop& m_desktop;
};

} // namespace

DesktopHandle::DesktopHandle(std::weak_ptr<Desktop> desktop) : m_desktop(std::move(desktop)) {
    // A click on one of our notifications brings the main window back, hidden to the tray or
    // not; its buttons speak to the front end. The home calls these on the UI thread.
    m_notifications = std::make_shared<services::Notifications>(services::Notifications::Host{
        .present_main_window =
            [desktop = m_desktop] {
                if (const auto alive = desktop.lock()) {
                    alive->present_main_window();
                }
            },
        .emit =
            [desktop = m_desktop](std::string_view event, const Json& payload) {
                if (const auto alive = desktop.lock()) {
                    alive->emit(event, payload);
                }
            },
        .front_end_loaded =
            [desktop = m_desktop] {
                const auto alive = desktop.lock();
                return alive && alive->front_end_loaded();
            },
    });
}

void DesktopHandle::emit(std::string_view event, const Json& payload) {
    runtime::run_on_main(
        m_desktop, [event = std::string(event), payload](Desktop& desktop) { desktop.emit(event, payload); });
}

void DesktopHandle::run_on_main(std::move_only_function<void(bridge::WindowView&)> fn) {
    // Once the application has gone, fn is destroyed unrun.
    runtime::run_on_main(m_desktop, [fn = std::move(fn)](Desktop& desktop) mutable {
        DesktopWindowView view(desktop);
        fn(view);
    });
}

void DesktopHandle::notify(const bridge::Notification& notification) {
    // The messages of the sync and of the page's notification service. The home lives on the UI
    // thread; the caller does not wait for the hand-over, and the home does not wait for the
    // desktop's notification service.
    runtime::run_on_main(
        [notifications = m_notifications, notification] { notifications->raise(notification); });
}

void DesktopHandle::withdraw_notification(std::string_view tag) {
    runtime::run_on_main(
        [notifications = m_notifications, tag = std::string(tag)] { notifications->withdraw(tag); });
}

void DesktopHandle::exit(int status) {
    runtime::run_on_main(m_desktop, [status](Desktop& desktop) { desktop.exit(status); });
}

void DesktopHandle::restart() {
    runtime::run_on_main(m_desktop, [](Desktop& desktop) { desktop.restart(); });
}

} // namespace tessalune::shell
