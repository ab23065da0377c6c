/*
 * Converts between GTK's logical window units and the physical pixels letterboxing measures in.
 */
#include "shell/letterbox_window.hpp"

#include <algorithm>

namespace tessalune::shell {

// Multiplies the logical size by the scale: 800 by 600 at scale 2 gives 1600 by 1200. A size not
// above zero gives no value.
std::optional<hardening::Size> GtkLetterboxWindow::inner_physical_size() {
    int width = 0;
    int height = 0;
    gtk_window_get_size(m_window, &width, &height);
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    const auto scale = scale_factor();
    return hardening::Size{static_cast<unsigned>(width) * scale, static_cast<unsigned>(height) * scale};
}

// At least 1, so the multiplication above cannot yield zero.
unsigned GtkLetterboxWindow::scale_factor() {
    return static_cast<unsigned>(std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(m_window))));
}

void GtkLetterboxWindow::set_logical_size(hardening::Size logical) {
    // GTK refuses a zero size; the window's minimum size applies below it anyway.
    gtk_window_resize(m_window, static_cast<int>(std::max(1u, logical.width)),
                      static_cast<int>(std::max(1u, logical.height)));
}

} // namespace tessalune::shell
