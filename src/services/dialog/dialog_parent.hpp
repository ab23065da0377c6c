#pragma once

#include <gtk/gtk.h>
#include <string>

namespace tessalune::services {

// The application's active window, which every dialog is transient for and modal to; null
// outside a GtkApplication or before it has a window.
GtkWindow* dialog_parent();

// The same window as the desktop portal names a parent: "x11:<xid>" on X11; empty for no window
// and elsewhere, which portals accept.
std::string portal_parent_handle();

} // namespace tessalune::services
