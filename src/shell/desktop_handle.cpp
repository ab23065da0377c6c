#include "shell/desktop_handle.hpp"

#include "config/app_config.hpp"
#include "settings/notification_content.hpp"
#include "shell/application.hpp"

#include <cassert>

namespace tessalune::shell {

namespace {

// The application's windows and trays as the UI thread lends them to a run_on_main function.
class DesktopWindowView final : public bridge::WindowView {
public:
    explicit DesktopWindowView(Application& app) : m_app(app) {}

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

    bridge::TrayController* tray(std::string_view id) override { return m_app.tray(id); }

    void set_unread_count(std::uint32_t count) override { m_app.set_unread_count(count); }

    void save_window_state(std::uint32_t flags, SaveDone done) override {
        m_app.save_window_states(flags, std::move(done));
    }

    void restore_window_state(std::string_view label, std::uint32_t flags, RestoreDone done) override {
        m_app.restore_window_state(label, flags, std::move(done));
    }

private:
    Window* main_window() { return m_app.window(config::kMainWindowLabel); }

    Application& m_app;
};

} // namespace

DesktopHandle::DesktopHandle(std::shared_ptr<Token> token) : m_token(std::move(token)) {
    // A click on one of our notifications brings the main window back, hidden to the tray or
    // not. The notifier calls this on the UI thread.
    m_notifier = std::make_shared<services::DesktopNotifier>([token = m_token] {
        if (token->app != nullptr) {
            token->app->present_main_window();
        }
    });
}

void DesktopHandle::emit(std::string_view event, const Json& payload) {
    Application::run_on_main([token = m_token, event = std::string(event), payload] {
        if (token->app != nullptr) {
            token->app->emit(event, payload);
        }
    });
}

void DesktopHandle::run_on_main(std::move_only_function<void(bridge::WindowView&)> fn) {
    Application::run_on_main([token = m_token, fn = std::move(fn)]() mutable {
        // The token is cleared as the application goes away; fn is then destroyed unrun.
        if (token->app != nullptr) {
            DesktopWindowView view(*token->app);
            fn(view);
        }
    });
}

void DesktopHandle::notify(const bridge::Notification& notification) {
    // The messages of the sync and of the page's notification service: what the user chose to
    // withhold is taken out here, before anything reaches the notification server. The notifier
    // lives on the UI thread; the caller does not wait for the hand-over, and the notifier does
    // not wait for the desktop's notification service.
    Application::run_on_main([notifier = m_notifier,
                              shown = settings::shown_content(
                                  notification, settings::SettingsStore::instance().notification_content())] {
        notifier->notify(shown);
    });
}

void DesktopHandle::withdraw_notification(std::string_view tag) {
    Application::run_on_main([notifier = m_notifier, tag = std::string(tag)] { notifier->withdraw(tag); });
}

void DesktopHandle::exit(int status) {
    Application::run_on_main([token = m_token, status] {
        if (token->app != nullptr) {
            token->app->exit(status);
        }
    });
}

void DesktopHandle::restart() {
    Application::run_on_main([token = m_token] {
        if (token->app != nullptr) {
            token->app->restart();
        }
    });
}

} // namespace tessalune::shell
