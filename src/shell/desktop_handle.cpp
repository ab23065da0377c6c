#include "shell/desktop_handle.hpp"

#include "config/app_config.hpp"
#include "shell/application.hpp"

namespace tessalune::shell {

namespace {

Window* main_window(const std::shared_ptr<DesktopHandle::Token>& token) {
    return token->app != nullptr ? token->app->window(config::kMainWindowLabel) : nullptr;
}

} // namespace

DesktopHandle::DesktopHandle(std::shared_ptr<Token> token) : m_token(std::move(token)) {
    // A click on one of our notifications brings the main window back, hidden to the tray or
    // not. The notifier calls this on the UI thread.
    m_notifier = std::make_shared<services::DesktopNotifier>([token = m_token] {
        if (auto* window = main_window(token)) {
            window->show();
            window->unminimize();
            window->focus();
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

void DesktopHandle::run_on_main(std::move_only_function<void()> fn) {
    Application::run_on_main(std::move(fn));
}

std::optional<bool> DesktopHandle::main_window_focused() {
    if (auto* window = main_window(m_token)) {
        return window->is_focused();
    }
    return std::nullopt;
}

void DesktopHandle::show_main_window() {
    if (auto* window = main_window(m_token)) {
        window->show();
    }
}

void DesktopHandle::hide_main_window() {
    if (auto* window = main_window(m_token)) {
        window->hide();
    }
}

void DesktopHandle::focus_main_window() {
    if (auto* window = main_window(m_token)) {
        window->focus();
    }
}

bridge::TrayController* DesktopHandle::tray(std::string_view id) {
    return m_token->app != nullptr ? m_token->app->tray(id) : nullptr;
}

void DesktopHandle::notify(const bridge::Notification& notification) {
    // The notifier lives on the UI thread; the caller does not wait for the hand-over, and the
    // notifier does not wait for the desktop's notification service.
    Application::run_on_main([notifier = m_notifier, notification] { notifier->notify(notification); });
}

void DesktopHandle::exit(int status) {
    Application::run_on_main([token = m_token, status] {
        if (token->app != nullptr) {
            token->app->exit(status);
        }
    });
}

std::expected<void, std::string> DesktopHandle::save_window_state(std::uint32_t flags) {
    if (m_token->app == nullptr) {
        return std::unexpected(std::string("the application has ended"));
    }
    return m_token->app->save_window_states(flags);
}

bool DesktopHandle::restore_window_state(std::string_view label, std::uint32_t flags) {
    return m_token->app != nullptr && m_token->app->restore_window_state(label, flags);
}

void DesktopHandle::restart() {
    Application::run_on_main([token = m_token] {
        if (token->app != nullptr) {
            token->app->restart();
        }
    });
}

} // namespace tessalune::shell
