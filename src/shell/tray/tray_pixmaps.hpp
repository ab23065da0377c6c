#pragma once

#include "shell/tray/tray_icon.hpp"

#include <cstdint>
#include <glib.h>
#include <optional>
#include <span>
#include <vector>

namespace tessalune::shell::tray {

// Pixels as the StatusNotifierItem protocol carries them: ARGB32 in network byte order.
std::vector<std::uint8_t> to_network_argb(std::span<const std::uint8_t> rgba);

// An icon at every size it comes in, held as tray hosts read it: converted once, sent as often
// as a host asks.
class TrayPixmaps {
public:
    TrayPixmaps() = default;

    // Nothing when an image is empty or its pixels do not fill its width and height.
    static std::optional<TrayPixmaps> from(std::span<const IconImage> images);

    // The a(iiay) value of the protocol: width, height and pixels of each size (floating).
    GVariant* to_variant() const;

private:
    struct Pixmap {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> argb;
    };
    std::vector<Pixmap> m_pixmaps;
};

} // namespace tessalune::shell::tray
