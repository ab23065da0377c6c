#pragma once

#include "support/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessalune::bridge {

// A desktop notification as the program raises it.
struct Notification {
    std::string title;
    std::string body;
    std::string icon;
    std::string group;
};

// A tray icon of the shell as command bodies see it.
class TrayController {
public:
    virtual ~TrayController() = default;

    // Replaces the icon's tooltip text and tells the tray host. Best effort; UI thread only.
    virtual void set_tooltip(std::string_view text) = 0;
};

// The narrow view of the desktop that command bodies and the sync service get. The shell
// implements it on GTK, WebKit and D-Bus; tests implement it in memory. Every method may be
// called from any thread; the implementation carries UI work to the UI thread.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Emits a named event with a payload to every listener of the page. Best effort.
    virtual void emit(std::string_view event, const Json& payload) = 0;

    // Runs fn on the UI thread (at once when called there).
    virtual void run_on_main(std::move_only_function<void()> fn) = 0;

    // Asks, on the UI thread, whether the main window has the input focus; nullopt when there
    // is no main window. Must be called on the UI thread.
    virtual std::optional<bool> main_window_focused() = 0;

    // Best-effort window actions on the main window; they do nothing when it does not exist.
    // Must be called on the UI thread.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    virtual void focus_main_window() = 0;

    // The tray icon with this identifier; nullptr when the shell has none. Must be called on
    // the UI thread, and the pointer is only good there, until the caller returns.
    virtual TrayController* tray(std::string_view id) = 0;

    // Raises a desktop notification without waiting for it; failures are ignored.
    virtual void notify(const Notification& notification) = 0;

    // Ends the application with this status through the same orderly exit as Quit. Returns at
    // once; the exit happens on the UI thread.
    virtual void exit(int status) = 0;

    // Starts a fresh copy of the program with its original arguments and ends this one, as
    // exit(0) does. Returns at once.
    virtual void restart() = 0;

    // Saves the windows' state now (the aspects in flags; the others keep their saved values).
    // Must be called on the UI thread. A desktop without windows has nothing to save.
    virtual std::expected<void, std::string> save_window_state(std::uint32_t /*flags*/) {
        return std::unexpected(std::string("no windows to save"));
    }

    // Puts the window with this label where the state file says (the aspects in flags); false
    // when there is no such window or no saved state for it. Must be called on the UI thread.
    virtual bool restore_window_state(std::string_view /*label*/, std::uint32_t /*flags*/) { return false; }
};

} // namespace tessalune::bridge
