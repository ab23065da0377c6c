#include "app/app.hpp"
#include "commands/tray.hpp"
#include "hardening/environment.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "services/autostart/background_portal.hpp"
#include "support/logging.hpp"
#include "tab/spelling.hpp"

#include <asio/post.hpp>

namespace tessalune::app {

shell::PreferencesActions preferences_actions(shell::Application& app) {
    shell::PreferencesActions actions;
    // The same entry, or inside Flatpak the same portal and record, as the page's autostart
    // service: both show and change one state.
    std::shared_ptr<const services::Autostart> autostart = autostart_of(app);
    std::shared_ptr<services::AutostartPortal> portal;
    if (hardening::EnvironmentProbe::system().flatpak_present()) {
        portal = std::make_shared<services::BackgroundPortal>(autostart->command_line());
    }
    // The autostart entry is a small file: read and written on the file-I/O pool, answered back
    // on the UI thread.
    const auto file_io = [] {
        return runtime::Runtime::global().blocking_executor(runtime::BlockingClass::FileIo);
    };
    actions.start_at_login = [autostart, portal, file_io](std::function<void(bool)> answer) {
        asio::post(file_io(), [autostart, portal, answer = std::move(answer)]() mutable {
            const bool enabled = portal ? autostart->portal_granted() : autostart->is_enabled();
            runtime::run_on_main([answer = std::move(answer), enabled] { answer(enabled); });
        });
    };
    actions.set_start_at_login = [autostart, portal, file_io](bool enable, std::function<void(bool)> done) {
        if (portal) {
            portal->request_autostart(
                enable, [autostart, done, file_io](const std::expected<bool, std::string>& answer) {
                    asio::post(file_io(), [autostart, done, answer] {
                        if (!answer.has_value()) {
                            logging::warn(logging::Target::Desktop,
                                          "Start at login was not changed: " + answer.error());
                        } else if (const auto recorded = autostart->record_portal_grant(answer.value());
                                   !recorded.has_value()) {
                            logging::warn(logging::Target::Desktop,
                                          "Start at login was not recorded: " + recorded.error());
                        }
                        const bool granted = autostart->portal_granted();
                        runtime::run_on_main([done, granted] { done(granted); });
                    });
                });
            return;
        }
        asio::post(file_io(), [autostart, enable, done] {
            if (auto changed = enable ? autostart->enable() : autostart->disable(); !changed) {
                logging::warn(logging::Target::Desktop, "Start at login was not changed: " + changed.error());
            }
            const bool enabled = autostart->is_enabled();
            runtime::run_on_main([done, enabled] { done(enabled); });
        });
    };
    actions.close_to_tray_changed = [](bool enabled) { commands::MINIMIZE_TO_TRAY.exchange(enabled); };
    actions.text_size_changed = [&app](int percent) {
        if (auto* main = app.window(config::kMainWindowLabel)) {
            main->set_text_size(percent);
        }
    };
    actions.spelling_languages_changed = [&app](const std::vector<std::string>& languages) {
        app.set_spelling_languages(languages);
    };
    actions.proxy_changed = [&app](const settings::ProxySetting& proxy) { app.set_proxy(proxy); };
    // A directory scan: made on the file-I/O pool when the window is first shown.
    actions.dictionaries = [] { return tab::installed_dictionaries(tab::dictionary_directories()); };
    // Back to the page, unless the window is hidden in the tray: closing the Preferences never
    // brings it out.
    actions.closed = [&app] {
        if (auto* main = app.window(config::kMainWindowLabel); main != nullptr && main->is_visible()) {
            main->focus();
        }
    };
    return actions;
}

} // namespace tessalune::app
