#pragma once

#include "bridge/user_files.hpp"
#include "services/autostart/autostart.hpp"
#include "services/global_shortcut/global_shortcuts.hpp"
#include "shell/application.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tessalune::app {

// Starts the program: registers the platform services, installs the hooks and the command
// dispatcher, builds the application and runs it. Returns the exit status.
int run(int argc, char** argv);

// The global-shortcut service, reporting presses to the page as "tessalune:global-shortcut".
// Its owner ends it before the runtime and the display go away.
std::shared_ptr<services::global_shortcut::GlobalShortcuts> make_global_shortcuts(shell::Application& app);

// Adds the routes of the platform services to the application's route table; the services of
// other modules join here with their register_*_routes functions. file_dialog and user_files are
// shared with pick_file and read_dropped_file; the routes hold the shortcuts weakly.
void register_service_routes(shell::Application& app, std::shared_ptr<bridge::FileDialog> file_dialog,
                             std::shared_ptr<bridge::UserFiles> user_files,
                             std::weak_ptr<services::global_shortcut::GlobalShortcuts> shortcuts);

// Start at login: this program, with the configured launch arguments ("--minimized").
std::shared_ptr<const services::Autostart> autostart_of(const shell::Application& app);

// What the Preferences window changes beyond the settings file: start at login (the autostart
// service's state), the close-to-tray flag, the text size and spelling languages of the page.
shell::PreferencesActions preferences_actions(shell::Application& app);

// The setup hook: runs once on the UI thread when the main loop is ready. begin_hidden: the main
// window was created hidden for a start at login that begins in the tray (see build_tray).
std::expected<void, std::string> setup(shell::Application& app, bool begin_hidden);

// Starts the colour-scheme query that setup() collects, so it runs alongside the start-up.
void start_colour_scheme_query();

// The window-event hook: a close request hides the window while MINIMIZE_TO_TRAY is set and a
// tray host shows the icon, and otherwise tells the page "tessalune:cleanup" and lets the
// window close.
void on_window_event(shell::Application& app, shell::Window& window, shell::WindowEvent& event);

// The running copy's answer to a later launch: show, restore and focus the main window. The
// launch's arguments and working directory are not examined (links among them reach the page
// through the deep-link service instead).
void on_second_launch(shell::Application& app, const std::vector<std::string>& arguments,
                      const std::string& cwd);

// The deep-link listener: logs the links, shows and focuses the main window, and tells the page
// "tessalune:deep-link" with the payload text as one JSON string.
void on_deep_link(shell::Application& app, const std::string& payload);

// Builds the tray icon "main" with its menu, image and handlers (setup step 8). No default
// window icon is a fatal stop; any other failure is returned. begin_hidden: the main window
// stays hidden only if the first answer about the tray host says one shows the icon, and is
// shown otherwise.
std::expected<void, std::string> build_tray(shell::Application& app, bool begin_hidden);

// The tray's menu handler: "show" shows and focuses the main window, "preferences" shows the
// Preferences window, "quit" clears MINIMIZE_TO_TRAY and exits with status 0; other items are
// ignored.
void on_tray_menu_event(shell::Application& app, std::string_view item_id);

// Says in the log whether a close hides the window to the tray or quits, at start and whenever
// a tray host appears or goes away.
void on_tray_host_changed(bool shown);

// The tray's icon handler: a left click shows, restores and focuses the main window; every
// other click or scroll is ignored.
void on_tray_icon_event(shell::Application& app, shell::tray::IconEvent event);

} // namespace tessalune::app
