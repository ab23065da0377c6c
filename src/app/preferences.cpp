#include "app/app.hpp"
#include "commands/tray.hpp"
#include "hardening/environment.hpp"
#include "services/autostart/background_portal.hpp"
#include "support/logging.hpp"
#include "tab/spelling.hpp"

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
    actions.start_at_login = [autostart, portal] {
        return portal ? autostart->portal_granted() : autostart->is_enabled();
    };
    actions.set_start_at_login = [autostart, portal](bool enable, std::function<void(bool)> done) {
        if (portal) {
            portal->request_autostart(
                enable, [autostart, done](const std::expected<bool, std::string>& answer) {
                    if (!answer.has_value()) {
                        logging::warn(logging::Target::Desktop,
                                      "Start at login was not changed: " + answer.error());
                    } else if (const auto recorded = autostart->record_portal_grant(answer.value());
                               !recorded.has_value()) {
                        logging::warn(logging::Target::Desktop,
                                      "Start at login was not recorded: " + recorded.error());
                    }
                    done(autostart->portal_granted());
                });
            return;
        }
        // A small file in the user's configuration directory.
        if (auto changed = enable ? autostart->enable() : autostart->disable(); !changed) {
            logging::warn(logging::Target::Desktop, "Start at login was not changed: " + changed.error());
        }
        done(autostart->is_enabled());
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
    actions.dictionaries = tab::installed_dictionaries(tab::dictionary_directories());
    return actions;
}

} // namespace tessalune::app
