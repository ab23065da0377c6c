#pragma once

#include "support/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::bridge {

// A desktop notification as the program raises it.
struct Notification {
    std::string title;
    std::string body;
    std::string icon;
    std::string group;
    // Notifications with the same tag replace one another, so the desktop shows at most one
    // of them; an empty tag makes every raise a new notification.
    std::string tag;
    // The chats (the front end's ids) a message notification is about; its buttons act on them.
    std::vector<std::string> chats = {};
    // Buttons asked for: "Reply" (only for a notification about one chat) and "Mark as read".
    // The notification home offers them only where the desktop and the content level allow.
    bool reply = false;
    bool mark_read = false;
    // Raised by the page: it is coalesced with the page's other notifications, so no page can
    // flood the desktop.
    bool from_page = false;
};

// A tray icon of the shell as command bodies see it.
class TrayController {
public:
    virtual ~TrayController() = default;

    // Replaces the icon's tooltip text and tells the tray host. Best effort.
    virtual void set_tooltip(std::string_view text) = 0;
};

// The windows and trays of the desktop. Only the UI thread may touch them, so a view exists
// only inside a function that AppHandle::run_on_main runs there: no other code can reach one,
// and a view or a pointer it hands out is good only until that function returns.
class WindowView {
public:
    WindowView(const WindowView&) = delete;
    WindowView& operator=(const WindowView&) = delete;

    // Whether the main window has the input focus; nullopt when there is no main window.
    virtual std::optional<bool> main_window_focused() = 0;

    // Best-effort window actions on the main window; they do nothing when it does not exist.
    virtual void show_main_window() = 0;
    virtual void hide_main_window() = 0;
    virtual void focus_main_window() = 0;

    // The tray icon with this identifier; nullptr when the shell has none.
    virtual TrayController* tray(std::string_view id) = 0;

    // Shows the number of unread messages outside the page, wherever the desktop draws it: the
    // badge on the program's launcher and the tray icon's attention state. When the count grows
    // while the main window is not focused, the window asks for the user's attention until it
    // gains the focus.
    virtual void set_unread_count(std::uint32_t count) = 0;

    // Saves the windows' state as it is now (the aspects in flags; the others keep their saved
    // values). The file is written off the UI thread; done hears the outcome, on any thread. A
    // desktop without windows has nothing to save.
    using SaveDone = std::move_only_function<void(std::expected<void, std::string>)>;
    virtual void save_window_state(std::uint32_t /*flags*/, SaveDone done) {
        done(std::unexpected(std::string("no windows to save")));
    }

    // Puts the window with this label where the state file says (the aspects in flags). The file
    // is read off the UI thread, after any save still being written; done hears, on the UI
    // thread, false when there is no such window or no saved state for it.
    using RestoreDone = std::move_only_function<void(bool restored)>;
    virtual void restore_window_state(std::string_view /*label*/, std::uint32_t /*flags*/, RestoreDone done) {
        done(false);
    }

protected:
    WindowView() = default;
    ~WindowView() = default;
};

// The application as command bodies, services and the sync task hold it. Every method may be
// called from any thread; window and tray work goes through run_on_main, which hands the
// function the UI thread's WindowView.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Emits a named event with a payload to every listener of the page. Best effort; returns
    // at once, the emission happens on the UI thread.
    virtual void emit(std::string_view event, const Json& payload) = 0;

    // Runs fn with the window view on the UI thread: at once when the caller is that thread,
    // otherwise queued in order. When the application has ended, fn is destroyed unrun, so a
    // caller that waits for an answer learns it from fn's destruction.
    virtual void run_on_main(std::move_only_function<void(WindowView&)> fn) = 0;

    // Raises a desktop notification without waiting for it; failures are ignored.
    virtual void notify(const Notification& notification) = 0;

    // Takes the notification raised with this tag off the desktop, if one is shown. Returns at
    // once; failures are ignored.
    virtual void withdraw_notification(std::string_view tag) = 0;

    // Ends the application with this status through the same orderly exit as Quit. Returns at
    // once; the exit happens on the UI thread.
    virtual void exit(int status) = 0;

    // Starts a fresh copy of the program with its original arguments and ends this one, as
    // exit(0) does. Returns at once.
    virtual void restart() = 0;
};

} // namespace tessalune::bridge
