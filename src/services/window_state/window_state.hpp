#pragma once

#include "support/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace tessalune::services {

// Which aspects of a window are saved and restored.
enum StateFlags : std::uint32_t {
    kStateSize = 1U << 0,
    kStatePosition = 1U << 1,
    kStateMaximized = 1U << 2,
    kStateVisible = 1U << 3,
    kStateDecorations = 1U << 4,
    kStateFullscreen = 1U << 5,
    kStateAll = 63,
};

// One window's saved state. Size and position are those of the window in its normal (neither
// maximized nor fullscreen) state, in logical pixels, so that leaving the maximized state after a
// restore returns to where the user had it.
struct WindowState {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool has_position = false; // false where the display server does not tell positions
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;

    bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// The state file's JSON: {"<label>": {"width":…, "height":…, "x":…, "y":…, "maximized":…,
// "visible":…, "decorated":…, "fullscreen":…}, …}. A window entry with a missing, mistyped or
// out-of-range member is refused whole; other windows' entries still load.
std::expected<WindowStates, std::string> parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// "<config dir>/.window-state.json" for the application's config directory.
std::filesystem::path window_state_file(const std::filesystem::path& app_config_dir, std::string_view name);

// Reads the state file. A missing file is an empty set; an unreadable or corrupt one is an empty
// set plus what is wrong with it ("cannot be read", "is corrupt (…)"), which the caller logs once.
struct LoadedStates {
    WindowStates states;
    std::optional<std::string> problem;
};
LoadedStates load_window_states(const std::filesystem::path& file);

// The state to save for one window: the aspects in flags from now, the others as they were
// saved before; a window never saved is saved whole.
WindowState merge_window_state(const std::optional<WindowState>& saved, const WindowState& now,
                               std::uint32_t flags);

// Writes the whole set atomically.
std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                    const WindowStates& states);

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where a restored window goes. Size is clamped to the minimum; a position is kept only when a
// usable part of the window (its top-left corner area, where the title bar is) lies on one of
// the monitors, otherwise the window is centred. Flags without kStateSize or kStatePosition keep
// the configured size or centring. Decorations are only ever put back, never removed; a saved
// fullscreen is reported for the shell to enter the way it enters a page's (with its notice and
// Esc), never silently.
struct Placement {
    std::optional<std::pair<int, int>> size;
    std::optional<std::pair<int, int>> position; // nullopt: centre
    bool maximized = false;
    bool fullscreen = false;
    std::optional<bool> decorated;
};
Placement place_window(const WindowState& saved, std::uint32_t flags, std::span<const Rect> monitors,
                       int min_width, int min_height);

} // namespace tessalune::services
