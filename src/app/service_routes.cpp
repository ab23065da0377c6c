/*
 * Builds the objects behind the page's service calls and registers their routes on the
 * application's service router. register_service_routes does the wiring: it limits what the user
 * files may read before the dialog routes receive them, and makes the autostart entry whose
 * command line also feeds the portal used inside Flatpak. The global shortcuts are made separately
 * by make_global_shortcuts and reach the routes as a weak pointer, so some other owner has to keep
 * them alive.
 */
#include "app/app.hpp"
#include "bridge/permissions.hpp"
#include "config/build_config.hpp"
#include "config/profile.hpp"
#include "hardening/environment.hpp"
#include "services/autostart/autostart_routes.hpp"
#include "services/autostart/background_portal.hpp"
#include "services/clipboard/gtk_clipboard.hpp"
#include "services/deep_link/deep_link_routes.hpp"
#include "services/dialog/desktop_file_dialog.hpp"
#include "services/dialog/dialog_routes.hpp"
#include "services/fs/fs_routes.hpp"
#include "services/global_shortcut/global_shortcut_routes.hpp"
#include "services/log/log_routes.hpp"
#include "services/notification/notification_server_probe.hpp"
#include "services/process/process_routes.hpp"
#include "services/shell_open/desktop_url_opener.hpp"
#include "services/updater/updater_routes.hpp"
#include "services/window_state/window_state_routes.hpp"

namespace tessalune::app {

// Gathers the login entry from the configuration, the active profile and the path of the running
// program. The result points to a const object, so whoever shares it can read the entry but not
// alter it.
std::shared_ptr<const services::Autostart> autostart_of(const shell::Application& app) {
    services::Autostart::Settings settings;
    settings.identifier = app.context().config->identifier;
    // The desktop's list of login programs tells the profiles apart.
    settings.name = config::profile().display_name();
    settings.comment = std::string(config::kPackageDescription);
    settings.executable = app.executable();
    settings.arguments = app.context().config->autostart_arguments;
    return std::make_shared<const services::Autostart>(std::move(settings));
}

// The callback keeps its own handle instead of a reference to app. Emitting through it returns at
// once and does the work on the UI thread, which is why a press may arrive on another thread.
std::shared_ptr<services::global_shortcut::GlobalShortcuts> make_global_shortcuts(shell::Application& app) {
    // Presses are reported on the service's own thread; the handle carries them to the page.
    return std::make_shared<services::global_shortcut::GlobalShortcuts>(
        [handle = app.handle()](const std::string& shortcut) {
            handle->emit(services::kGlobalShortcutEvent, Json{{"shortcut", shortcut}});
        });
}

void register_service_routes(shell::Application& app, std::shared_ptr<bridge::FileDialog> file_dialog,
                             std::shared_ptr<bridge::UserFiles> user_files,
                             std::weak_ptr<services::global_shortcut::GlobalShortcuts> shortcuts) {
    auto& router = app.service_router();
    // Has to come before the dialog routes are registered: user_files is moved into them on the
    // next line and is null here afterwards.
    user_files->set_read_scope(bridge::read_scope(app.base_directories()));
    services::register_dialog_routes(router, std::move(file_dialog), std::move(user_files));
    services::register_fs_routes(router);
    services::register_notification_routes(router, std::make_shared<services::NotificationServerProbe>());
    services::register_shell_open_routes(router, std::make_shared<services::DesktopUrlOpener>());
    services::register_clipboard_routes(router);
    services::register_process_routes(router);
    services::register_log_routes(router);
    services::register_deep_link_routes(router, app.deep_links());
    auto autostart = autostart_of(app);
    // Inside Flatpak the host never reads an entry in the sandbox: the portal asks it instead.
    std::shared_ptr<services::AutostartPortal> portal;
    // Outside Flatpak the portal stays null, and the autostart routes are registered with that
    // null pointer.
    if (hardening::EnvironmentProbe::system().flatpak_present()) {
        // The command line is read while autostart still holds the entry; the registration below
        // moves the pointer away.
        portal = std::make_shared<services::BackgroundPortal>(autostart->command_line());
    }
    services::register_autostart_routes(router, std::move(autostart), std::move(portal));
    services::register_window_state_routes(router);
    services::register_updater_routes(
        router, std::make_shared<services::updater::Updater>(services::updater::UpdaterSettings::from_build(),
                                                             app.runtime()));
    // Passing the weak pointer on adds no owner, so these routes alone do not prolong the life of
    // the shortcuts object.
    services::register_global_shortcut_routes(router, std::move(shortcuts));
}

} // namespace tessalune::app
