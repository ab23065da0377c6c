#pragma once

#include "config/app_config.hpp"
#include "services/window_state/window_state.hpp"
#include "support/gobject_ptr.hpp"

#include <gtk/gtk.h>

namespace tessalune::shell {

// Where a window is and how it shows: follows its normal size and position from configure
// events (while neither maximized nor fullscreen) and the states the window manager reports,
// and puts a saved state back on a screen that may have changed. UI thread only.
class WindowPlacement {
public:
    WindowPlacement(GtkWindow* window, const config::WindowConfig& config);
    WindowPlacement(const WindowPlacement&) = delete;
    WindowPlacement& operator=(const WindowPlacement&) = delete;

    // The window's state as last seen on screen: its normal size and position, and whether it
    // is maximized, visible, decorated, fullscreen.
    services::WindowState state() const;

    // Applies a saved state. Before the window is first shown it is placed there when it maps;
    // afterwards it moves at once. A saved hidden state is not applied: the window shows as
    // configured, so a start never looks like a failed one. Decorations are never removed. True
    // when the state asks for fullscreen, which is left to the caller to enter with its notice.
    bool restore(const services::WindowState& saved, std::uint32_t flags);

    // Whether the page holds the window fullscreen (the Fullscreen API), as opposed to the user.
    // A fullscreen the page asked for is the page's, not a state of the window to keep.
    bool page_fullscreen() const { return m_page_fullscreen; }
    void set_page_fullscreen(bool on) { m_page_fullscreen = on; }

private:
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);

    GtkWindow* m_window;
    int m_min_width;
    int m_min_height;
    services::WindowState m_state;
    bool m_page_fullscreen = false;
    SignalConnection m_configure;
    SignalConnection m_window_state;
    SignalConnection m_destroy;
};

} // namespace tessalune::shell
