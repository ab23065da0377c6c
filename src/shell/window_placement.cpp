/*
 * Keeps a running record of a GTK window's normal geometry and state, and applies a saved record
 * to it. Configure events feed the size and position, window-state events the maximized and
 * fullscreen flags, while visibility and decoration are asked of the live window when the record
 * is read. Restoring turns the saved record and the current monitors into a placement, then
 * applies it step by step. After the window's destroy signal the last record stays readable and
 * restoring does nothing.
 */
#include "shell/window_placement.hpp"

#include "support/callback_guard.hpp"

#include <vector>

namespace tessalune::shell {

WindowPlacement::WindowPlacement(GtkWindow* window, const config::WindowConfig& config)
    : m_window(window), m_min_width(config.min_width), m_min_height(config.min_height),
      m_configure(window, g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this)),
      m_window_state(window,
                     g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this)),
      m_destroy(window, g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this)) {
    // The configured size stands in until a restore or the first accepted configure event replaces
    // it.
    m_state.width = config.width;
    m_state.height = config.height;
    m_state.decorated = config.decorations;
    m_state.visible = config.visible;
}

void WindowPlacement::on_destroy(GtkWidget*, gpointer self) {
    auto& placement = *static_cast<WindowPlacement*>(self);
    placement.m_configure.disconnect();
    placement.m_window_state.disconnect();
    placement.m_destroy.disconnect();
    // state() and restore() test this pointer, so clearing it keeps them off a destroyed widget.
    placement.m_window = nullptr;
}

services::WindowState WindowPlacement::state() const {
    // Works on a copy; with the window gone, visible and decorated keep their configured values,
    // as no handler updates them.
    auto state = m_state;
    if (m_window != nullptr) {
        state.visible = gtk_widget_get_visible(GTK_WIDGET(m_window));
        state.decorated = gtk_window_get_decorated(m_window);
    }
    return state;
}

bool WindowPlacement::restore(const services::WindowState& saved, std::uint32_t flags) {
    if (m_window == nullptr) {
        return false;
    }
    std::vector<services::Rect> monitors;
    auto* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area{};
        // Work areas leave out panels and docks: a 1920x1080 monitor with a 40 pixel top panel
        // gives {0, 40, 1920, 1040}.
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        monitors.push_back({area.x, area.y, area.width, area.height});
    }
    const auto placement = services::place_window(saved, flags, monitors, m_min_width, m_min_height);
    if (placement.decorated) {
        gtk_window_set_decorated(m_window, *placement.decorated);
    }
    if (placement.size) {
        gtk_window_resize(m_window, placement.size->first, placement.size->second);
        // Recorded at once, because an unmapped window gets no configure event yet and state()
        // must already report the restored size.
        m_state.width = placement.size->first;
        m_state.height = placement.size->second;
    }
    if (placement.position) {
        // Drops any centring policy set from the configuration before the explicit move.
        gtk_window_set_position(m_window, GTK_WIN_POS_NONE);
        gtk_window_move(m_window, placement.position->first, placement.position->second);
        m_state.x = placement.position->first;
        m_state.y = placement.position->second;
        m_state.has_position = true;
    } else if ((flags & services::kStatePosition) != 0 && saved.has_position) {
        // Saved on a monitor that is gone: centre instead.
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
        if (gtk_widget_get_mapped(GTK_WIDGET(m_window))) {
            gtk_window_set_position(m_window, GTK_WIN_POS_CENTER_ALWAYS);
            gtk_window_set_position(m_window, GTK_WIN_POS_NONE);
        }
    }
    // Follows the resize and move, so those describe the normal geometry to return to. A clear
    // maximized flag leaves the window as it is.
    if (placement.maximized) {
        gtk_window_maximize(m_window);
    } else if ((flags & services::kStateMaximized) != 0) {
        gtk_window_unmaximize(m_window);
    }
    if (!placement.fullscreen && (flags & services::kStateFullscreen) != 0) {
        gtk_window_unfullscreen(m_window);
    }
    // Entering fullscreen is left to the caller, which Window does through its Fullscreen object;
    // only leaving it happens here.
    return placement.fullscreen;
}

gboolean WindowPlacement::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    return guard_callback("A configure event", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<WindowPlacement*>(self);
        if (window.m_window == nullptr) {
            return FALSE;
        }
        // The configure event of a maximize can come before the state change: ask the window itself.
        if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.m_window))) {
            const auto state = gdk_window_get_state(gdk_window);
            if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                          GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_TILED)) != 0) {
                // Keeps the last normal geometry: a 1000x700 window maximized to 1920x1040 is
                // still recorded as 1000x700.
                return FALSE;
            }
        }
        int width = 0;
        int height = 0;
        // Asks GTK rather than reading the event, since this size leaves out client-side
        // decorations and matches what gtk_window_resize takes in restore().
        gtk_window_get_size(window.m_window, &width, &height);
        if (width > 0 && height > 0) {
            window.m_state.width = width;
            window.m_state.height = height;
        }
        // Wayland tells no window its position; the state then keeps none.
        auto* display = gtk_widget_get_display(GTK_WIDGET(window.m_window));
        if (!g_str_has_prefix(G_OBJECT_TYPE_NAME(display), "GdkWayland")) {
            int x = 0;
            int y = 0;
            gtk_window_get_position(window.m_window, &x, &y);
            window.m_state.x = x;
            window.m_state.y = y;
            window.m_state.has_position = true;
        }
        // FALSE lets GTK's own handling of the event go on.
        return FALSE;
    });
}

gboolean WindowPlacement::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    return guard_callback("A window state change", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<WindowPlacement*>(self);
        // The event carries the complete new state, not just what changed, so a missing bit means
        // the window is no longer maximized.
        window.m_state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        // A fullscreen the page asked for is the page's, not a state of the window to keep.
        if (!window.m_page_fullscreen) {
            window.m_state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        }
        return FALSE;
    });
}

} // namespace tessalune::shell
