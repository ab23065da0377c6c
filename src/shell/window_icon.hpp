#pragma once

#include <cstddef>
#include <cstdint>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tessalune::shell {

// The default window icon: 32 x 32 straight RGBA pixels made at build time from
// icons/32x32.png. Windows use it; the tray has its own images at every panel size.
extern const int kWindowIconWidth;
extern const int kWindowIconHeight;
extern const std::uint8_t kWindowIconRgba[];
extern const std::size_t kWindowIconSize;

// A pixbuf over the built-in pixels (no copy); the caller owns the reference.
GdkPixbuf* new_window_icon_pixbuf();

} // namespace tessalune::shell
