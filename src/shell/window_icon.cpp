/*
 * Wraps the static RGBA array in a pixbuf with rows of width * 4 bytes (128 for 32 pixels); no
 * destroy callback is passed.
 */
#include "shell/window_icon.hpp"

namespace tessalune::shell {

GdkPixbuf* new_window_icon_pixbuf() {
    return gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconWidth,
                                    kWindowIconHeight, kWindowIconWidth * 4, nullptr, nullptr);
}

} // namespace tessalune::shell
