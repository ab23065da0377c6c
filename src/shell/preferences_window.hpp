#pragma once

#include "settings/settings_store.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <vector>

namespace tessalune::shell {

// What the Preferences window changes beyond the settings file: the state other parts of the
// program keep, and the effects that apply at once. UI thread.
struct PreferencesActions {
    // Start at login: the same state as the page's autostart service, answered later on the UI
    // thread (it is read from a file off it).
    std::function<void(std::function<void(bool enabled)> answer)> start_at_login;
    // Asks for start at login on or off; done hears the state afterwards on the UI thread (maybe
    // much later, as a desktop portal may ask the user).
    std::function<void(bool enable, std::function<void(bool enabled)> done)> set_start_at_login;
    std::function<void(bool)> close_to_tray_changed;
    std::function<void(int percent)> text_size_changed;
    // Empty: the languages of the user's locale.
    std::function<void(const std::vector<std::string>&)> spelling_languages_changed;
    // The page's traffic follows at once; the shell's own requests read the setting each time.
    std::function<void(const settings::ProxySetting&)> proxy_changed;
    // The dictionaries installed on the system, to choose from: a directory scan, made off the
    // UI thread.
    std::function<std::vector<std::string>()> dictionaries;
    // The window was closed (Escape, its close button): the focus goes back to the page.
    std::function<void()> closed;
};

// The native Preferences window: sections of rows, each a title with a short explanation and a
// switch, a drop-down, a number or a field. A change is applied at once and saved on the
// file-I/O pool, in order (a field when the user leaves it or presses Enter, never half-typed);
// a save that fails shows under its row until a save succeeds. One instance lives as long as
// the application: closing it hides it, and present() shows it again with the current values
// (the page may have changed some meanwhile), with the focus on its first control. Every
// control is named for assistive technologies after its row; Tab and the arrow keys walk the
// controls and Escape closes the window. UI thread only.
class PreferencesWindow {
public:
    PreferencesWindow(settings::SettingsStore& settings, PreferencesActions actions);
    ~PreferencesWindow();
    PreferencesWindow(const PreferencesWindow&) = delete;
    PreferencesWindow& operator=(const PreferencesWindow&) = delete;

    void present();

private:
    struct Widgets;

    void build();
    void refresh();
    // A drop-down, number or field changed by the user: saved and applied.
    void changed(GtkWidget* widget);
    void save_proxy(GtkWidget* control);
    // Saves a change off the UI thread; its result shows under control's row. then runs on the
    // UI thread once it is saved.
    void save(GtkWidget* control, settings::SettingsStore::Change change, std::function<void()> then = {});
    void show_saved(GtkWidget* control, const settings::SettingsStore::Result& result);
    void fill_dictionaries(const std::vector<std::string>& dictionaries);

    settings::SettingsStore& m_settings;
    PreferencesActions m_actions;
    GtkWindow* m_window = nullptr;
    std::unique_ptr<Widgets> m_widgets;
    // Set while refresh() puts values into the widgets, so their signals change nothing.
    bool m_refreshing = false;
    // Answers from other threads find the window through this, and nothing once it has gone.
    std::shared_ptr<PreferencesWindow*> m_alive;
};

} // namespace tessalune::shell
