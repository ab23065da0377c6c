#pragma once

#include "bridge/app_handle.hpp"
#include "support/json.hpp"

#include <cstdint>
#include <string_view>

namespace tessalune::shell {

class Window;

// The application as the any-thread handle reaches it, on the UI thread only: its windows and
// trays for the window view, and the few things a command or the sync may ask of it.
class Desktop {
public:
    // The window with this label, looked up each time; nullptr when there is none.
    virtual Window* window(std::string_view label) = 0;
    // The tray icon with this identifier; nullptr when there is none.
    virtual bridge::TrayController* tray_controller(std::string_view id) = 0;
    virtual void set_unread_count(std::uint32_t count) = 0;
    virtual void save_window_states(std::uint32_t flags, bridge::WindowView::SaveDone done) = 0;
    virtual void restore_window_state(std::string_view label, std::uint32_t flags,
                                      bridge::WindowView::RestoreDone done) = 0;
    virtual void emit(std::string_view event, const Json& payload) = 0;
    virtual void exit(int status) = 0;
    virtual void restart() = 0;
    // Brings the main window to the user, hidden to the tray or not.
    virtual void present_main_window() = 0;
    // Whether the main window holds a committed front-end document, which events reach at once.
    virtual bool front_end_loaded() = 0;

protected:
    Desktop() = default;
    ~Desktop() = default;
    Desktop(const Desktop&) = default;
    Desktop& operator=(const Desktop&) = default;
};

} // namespace tessalune::shell
