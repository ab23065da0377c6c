#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::config {

// One window of the built-in configuration.
struct WindowConfig {
    std::string label;
    std::string title;
    std::string url; // what the window loads first
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool shadow = true;
    bool drag_drop_handled_by_shell = false; // drops reach the page as web drag-and-drop events
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool incognito = false;
    bool zoom_hotkeys = false;
    bool javascript = true;
};

// Where the windows' places are kept (a file in the configuration directory) and which of
// their aspects: size, position, maximized, visible, decorations, fullscreen (bits 1 to 32).
struct WindowStateConfig {
    std::string file_name = ".window-state.json";
    std::uint32_t aspects = 63;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey; // base64; empty: no downloaded update can be verified
};

// The configuration compiled into the program. Nothing of it is read from disk.
struct AppConfig {
    std::string product_name;
    std::string version;
    // The profile's identifier (config/profile.hpp): its directories, tray item and autostart
    // entry are named after it.
    std::string identifier;
    // The profile's name on the session bus, which makes it a single instance.
    std::string application_id;
    // The one place that says where the web front end lives: the main window loads it, and
    // only it (with the program's own scheme) counts as local content.
    std::string front_end;
    std::vector<WindowConfig> windows;
    std::string isolation_scheme;
    std::string isolation_key_uuid;
    UpdaterConfig updater;
    // The schemes of the deep links this program opens.
    std::vector<std::string> deep_link_schemes;
    // The arguments of the start at login.
    std::vector<std::string> autostart_arguments;
    WindowStateConfig window_state;
    std::vector<std::string> bundle_icons;
};

inline constexpr std::string_view kMainWindowLabel = "main";

const AppConfig& app_config();

} // namespace tessalune::config
