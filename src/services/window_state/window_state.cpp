/*
 * Turns window states into JSON and back, and works out where a restored window may go. Loading
 * reads the file with a size cap and parses it entry by entry; saving serializes the whole set and
 * replaces the file atomically, so a caller that changes one window first loads the set, merges
 * into it and writes it all back. Placement is pure arithmetic on a saved state and the monitor
 * rectangles, and leaves it to the caller to apply the result.
 */
#include "services/window_state/window_state.hpp"

#include "support/atomic_file.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace tessalune::services {

namespace {

// Geometry beyond this is no real screen's and is treated as corrupt.
constexpr int kMaxCoordinate = 1 << 20;

// Absent, mistyped and out-of-range members all come back as nullopt, so callers need a single
// test. A number written as 800.0 is a float to the JSON library and is refused too.
std::optional<int> int_member(const Json& object, const char* key, int low, int high) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    // Compared as 64 bits before narrowing: 4294967297 is refused here, where a direct cast to int
    // would turn it into 1.
    const auto value = it->get<std::int64_t>();
    if (value < low || value > high) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<bool> bool_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

std::optional<WindowState> parse_one(const Json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    WindowState state;
    // The lower bound of 1 refuses a zero or negative size, while x and y below may be negative,
    // as they are on a monitor left of or above the origin.
    const auto width = int_member(object, "width", 1, kMaxCoordinate);
    const auto height = int_member(object, "height", 1, kMaxCoordinate);
    const auto maximized = bool_member(object, "maximized");
    const auto visible = bool_member(object, "visible");
    const auto decorated = bool_member(object, "decorated");
    const auto fullscreen = bool_member(object, "fullscreen");
    if (!width || !height || !maximized || !visible || !decorated || !fullscreen) {
        return std::nullopt;
    }
    state.width = *width;
    state.height = *height;
    state.maximized = *maximized;
    state.visible = *visible;
    state.decorated = *decorated;
    state.fullscreen = *fullscreen;
    // A position is optional: a display server that does not tell it leaves it out.
    if (object.contains("x") || object.contains("y")) {
        const auto x = int_member(object, "x", -kMaxCoordinate, kMaxCoordinate);
        const auto y = int_member(object, "y", -kMaxCoordinate, kMaxCoordinate);
        if (!x || !y) {
            return std::nullopt;
        }
        state.x = *x;
        state.y = *y;
        state.has_position = true;
    }
    return state;
}

} // namespace

std::expected<WindowStates, std::string> parse_window_states(std::string_view text) {
    // With exceptions switched off, a syntax error yields a discarded value, which has to be
    // tested before anything else is asked of it.
    auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return std::unexpected(std::string("not valid JSON"));
    }
    if (!json.is_object()) {
        return std::unexpected(std::string("not a JSON object"));
    }
    WindowStates states;
    std::vector<std::string> refused;
    for (const auto& [label, value] : json.items()) {
        if (auto state = parse_one(value)) {
            states.emplace(label, *state);
        } else {
            refused.push_back(label);
        }
    }
    // Refused entries are an error only if nothing else loaded. One good and one bad entry give a
    // set of one with no problem reported, and an empty object is a valid empty set.
    if (states.empty() && !refused.empty()) {
        return std::unexpected(std::string("no window entry has the expected members"));
    }
    return states;
}

std::string serialize_window_states(const WindowStates& states) {
    Json json = Json::object();
    for (const auto& [label, state] : states) {
        Json entry = Json::object();
        entry["width"] = state.width;
        entry["height"] = state.height;
        // Leaving both members out is how an unknown position is stored; writing 0, 0 would read
        // back as a real one.
        if (state.has_position) {
            entry["x"] = state.x;
            entry["y"] = state.y;
        }
        entry["maximized"] = state.maximized;
        entry["visible"] = state.visible;
        entry["decorated"] = state.decorated;
        entry["fullscreen"] = state.fullscreen;
        json[label] = std::move(entry);
    }
    // The replace handler substitutes invalid UTF-8 in a label; the default handler would throw
    // and the save would be lost.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::filesystem::path window_state_file(const std::filesystem::path& app_config_dir, std::string_view name) {
    return app_config_dir / name;
}

LoadedStates load_window_states(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {{}, "cannot be read"};
    }
    // A state file is a few hundred bytes; anything far larger is not ours. Read piece by
    // piece, so the usual file costs one small buffer and not a zeroed megabyte at start-up.
    constexpr std::size_t kLimit = 1 << 20;
    std::string text;
    std::array<char, 4096> piece{};
    // The last read usually comes up short and fails, yet gcount still holds its bytes. A
    // 5000-byte file gives 4096, then 904, then a read of nothing that ends the loop.
    while (in.read(piece.data(), piece.size()) || in.gcount() > 0) {
        text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
        // Checked after each piece, so the text overshoots the limit by at most one piece before
        // it is refused.
        if (text.size() > kLimit) {
            return {{}, "is too large"};
        }
    }
    // The loop always ends in a failed stream; only bad() tells a real read error from the end of
    // the file.
    if (in.bad()) {
        return {{}, "cannot be read"};
    }
    auto states = parse_window_states(text);
    if (!states) {
        return {{}, "is corrupt (" + states.error() + ")"};
    }
    return {std::move(*states), std::nullopt};
}

// With flags of 3 (size and position), a window saved as maximized stays recorded as maximized
// even if it is not now.
WindowState merge_window_state(const std::optional<WindowState>& saved, const WindowState& now,
                               std::uint32_t flags) {
    // A window never saved has nothing to keep: all of it is saved, so the file stays whole.
    if ((flags & kStateAll) == kStateAll || !saved) {
        return now;
    }
    WindowState out = *saved;
    if ((flags & kStateSize) != 0) {
        out.width = now.width;
        out.height = now.height;
    }
    if ((flags & kStatePosition) != 0) {
        out.x = now.x;
        out.y = now.y;
        // Travels with x and y: if the position is unknown now, the saved one is given up rather
        // than kept as stale.
        out.has_position = now.has_position;
    }
    if ((flags & kStateMaximized) != 0) {
        out.maximized = now.maximized;
    }
    if ((flags & kStateVisible) != 0) {
        out.visible = now.visible;
    }
    if ((flags & kStateDecorations) != 0) {
        out.decorated = now.decorated;
    }
    if ((flags & kStateFullscreen) != 0) {
        out.fullscreen = now.fullscreen;
    }
    return out;
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                    const WindowStates& states) {
    // Mode 0600 lets only the owning user read or write the file.
    return write_file_atomically(file, serialize_window_states(states), 0600);
}

Placement place_window(const WindowState& saved, std::uint32_t flags, std::span<const Rect> monitors,
                       int min_width, int min_height) {
    Placement placement;
    // These start from the saved size even when kStateSize is off, because the position test below
    // needs a width.
    int width = saved.width;
    int height = saved.height;
    if ((flags & kStateSize) != 0) {
        width = std::max(width, min_width);
        height = std::max(height, min_height);
        // A window larger than every monitor would open partly off-screen.
        int largest_width = 0;
        int largest_height = 0;
        // The widest and the tallest may be different monitors. With no monitors both stay 0 and
        // no upper limit applies.
        for (const auto& monitor : monitors) {
            largest_width = std::max(largest_width, monitor.width);
            largest_height = std::max(largest_height, monitor.height);
        }
        if (largest_width > 0 && largest_height > 0) {
            // The minimum is applied last and wins over the monitor. With a 400x300 minimum and
            // one 1920x1080 monitor, a saved 3000x200 becomes 1920x300.
            width = std::max(min_width, std::min(width, largest_width));
            height = std::max(min_height, std::min(height, largest_height));
        }
        placement.size = std::pair{width, height};
    }
    if ((flags & kStatePosition) != 0 && saved.has_position) {
        // What must be reachable: enough of the window's top strip, where a title bar is, to
        // grab it.
        constexpr int kGrip = 48;
        const Rect grip{saved.x, saved.y, width, kGrip};
        const bool on_screen = std::ranges::any_of(monitors, [&](const Rect& monitor) {
            const int left = std::max(grip.x, monitor.x);
            const int top = std::max(grip.y, monitor.y);
            const int right = std::min(grip.x + grip.width, monitor.x + monitor.width);
            const int bottom = std::min(grip.y + grip.height, monitor.y + monitor.height);
            // Needs 96 pixels across, or the full width of a narrower window, and 24 down, on a
            // single monitor. On a 1920x1080 monitor at the origin, an 800-wide window at x 1824
            // passes and at 1825 fails; y may go up to -24.
            return right - left >= std::min(grip.width, 2 * kGrip) && bottom - top >= kGrip / 2;
        });
        if (on_screen) {
            placement.position = std::pair{saved.x, saved.y};
        }
    }
    placement.maximized = (flags & kStateMaximized) != 0 && saved.maximized;
    placement.fullscreen = (flags & kStateFullscreen) != 0 && saved.fullscreen;
    // A saved state may put the decorations back, never take them away: a window without a
    // title bar and frame cannot be moved, resized or closed by the user's usual means.
    if ((flags & kStateDecorations) != 0 && saved.decorated) {
        placement.decorated = true;
    }
    return placement;
}

} // namespace tessalune::services
