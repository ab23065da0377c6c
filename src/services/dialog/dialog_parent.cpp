/*
 * Finds the window that dialogs belong to through the default GApplication, and names it for the
 * portal.
 */
#include "services/dialog/dialog_parent.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>

namespace tessalune::services {

GtkWindow* dialog_parent() {
    auto* app = g_application_get_default();
    return app != nullptr && GTK_IS_APPLICATION(app) ? gtk_application_get_active_window(GTK_APPLICATION(app))
                                                     : nullptr;
}

std::string portal_parent_handle() {
    GtkWindow* window = dialog_parent();
    if (window == nullptr) {
        return {};
    }
    // A widget has no GdkWindow until it is realized, which also ends in an empty handle.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_X11
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
        // The id is written in hexadecimal without "0x": 0x3a00007 gives "x11:3a00007".
        return fmt::format("x11:{:x}", gdk_x11_window_get_xid(gdk));
    }
#endif
    return {};
}

} // namespace tessalune::services
