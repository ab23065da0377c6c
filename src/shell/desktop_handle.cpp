#include "shell/desktop_handle.hpp"

#include "config/app_config.hpp"
#include "shell/application.hpp"

namespace tessalune::shell {

namespace {

Window* main_window(const std::shared_ptr<DesktopHandle::Token>& token) {
    return token->app != nullptr ? token->app->window(config::kMainWindowLabel) : nullptr;
}

} // namespace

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

void DesktopHandle::notify(const bridge::Notification&) {
    // Desktop notifications are raised by the notification service, which this build does
    // not carry yet; raising one is best effort by contract, so nothing is reported.
}

} // namespace tessalune::shell
