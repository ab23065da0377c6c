/*
 * Describes the tray icon to the shell and turns its events into actions on the application.
 * build_tray fills one set of options with images, menu and callbacks, then hands it to add_tray;
 * the callbacks lead to the handlers above it. They hold app by reference, so app must outlive the
 * tray.
 */
#include "commands/tray.hpp"

#include "app/app.hpp"
#include "config/profile.hpp"
#include "shell/tray/tray_icon_images.hpp"
#include "shell/window_icon.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"

#include <memory>
#include <utility>

namespace tessalune::app {

// Matches the untranslated ids that build_tray puts in the menu, so an id changed in one place
// must change in the other. An unknown id does nothing.
void on_tray_menu_event(shell::Application& app, std::string_view item_id) {
    if (item_id == "show") {
        app.present_main_window();
    } else if (item_id == "preferences") {
        app.present_preferences();
    } else if (item_id == "quit") {
        // Cleared first, so no close request on the way out hides a window instead of closing it.
        commands::MINIMIZE_TO_TRAY.exchange(false);
        app.exit(0);
    }
}

void on_tray_icon_event(shell::Application& app, shell::tray::IconEvent event) {
    if (event != shell::tray::IconEvent::LeftClick) {
        return;
    }
    app.present_main_window();
}

void on_tray_host_changed(bool shown) {
    logging::info(logging::Target::Desktop, shown
                                                ? "System tray found: closing the window hides it to the tray"
                                                : "No system tray: closing the window quits");
}

// A failure of add_tray comes back as the error text, which setup turns into a fatal stop; missing
// icon data stops the program here directly.
std::expected<void, std::string> build_tray(shell::Application& app, bool begin_hidden) {
    if (shell::kWindowIconWidth <= 0 || shell::kWindowIconHeight <= 0 || shell::kWindowIconSize == 0) {
        runtime::fatal_stop("no default window icon for the tray icon");
    }
    using shell::tray::kTrayAttentionImages;
    using shell::tray::kTrayIconImages;
    shell::tray::TrayOptions options;
    options.id = std::string(commands::kMainTrayId);
    options.item_id = app.context().config->identifier;
    options.title = config::profile().display_name();
    // The default window icon's image at every panel size, made from the same icon set.
    options.icons.assign(kTrayIconImages.begin(), kTrayIconImages.end());
    options.attention_icons.assign(kTrayAttentionImages.begin(), kTrayAttentionImages.end());
    options.icon_name = "tessalune";
    options.tooltip = commands::unread_text(0);
    // Each entry pairs an id with its label. Only the label goes through translation, since the id
    // is compared literally when the entry is chosen.
    options.menu = {{"show", i18n::tr("Show Tessalune")},
                    {"preferences", i18n::tr("Preferences…")},
                    {"quit", i18n::tr("Quit")}};
    options.on_menu_event = [&app](std::string_view item_id) { on_tray_menu_event(app, item_id); };
    options.on_icon_event = [&app](shell::tray::IconEvent event) { on_tray_icon_event(app, event); };
    // The flag lives behind a shared pointer so the callback can change it and copies of the
    // callback agree on it. The exchange clears it at the first report, so later ones are just
    // logged. With begin_hidden true and a first report of false, the window is presented; a
    // following true leaves it as it is.
    options.on_host_changed = [&app, hidden = std::make_shared<bool>(begin_hidden)](bool shown) {
        on_tray_host_changed(shown);
        // Without a tray to bring it back from, the window never starts hidden.
        if (std::exchange(*hidden, false)) {
            if (shown) {
                logging::info(logging::Target::Desktop, "Started at login hidden in the tray");
            } else {
                app.present_main_window();
            }
        }
    };
    if (auto icon = app.add_tray(std::move(options)); !icon) {
        return std::unexpected(icon.error());
    }
    return {};
}

} // namespace tessalune::app
