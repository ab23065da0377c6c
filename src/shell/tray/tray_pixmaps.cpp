/*
 * Checks RGBA icon images and converts them once, then packs the stored results into a D-Bus value
 * on each request; a single malformed image rejects the whole set.
 */
#include "shell/tray/tray_pixmaps.hpp"

namespace tessalune::shell::tray {

std::vector<std::uint8_t> to_network_argb(std::span<const std::uint8_t> rgba) {
    std::vector<std::uint8_t> argb(rgba.size() / 4 * 4);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        // Alpha moves to the front: bytes 10 20 30 FF become FF 10 20 30, whatever the machine's
        // byte order.
        argb[i] = rgba[i + 3];
        argb[i + 1] = rgba[i];
        argb[i + 2] = rgba[i + 1];
        argb[i + 3] = rgba[i + 2];
    }
    return argb;
}

std::optional<TrayPixmaps> TrayPixmaps::from(std::span<const IconImage> images) {
    TrayPixmaps pixmaps;
    for (const auto& image : images) {
        // The signs are checked before the casts, which would turn a negative size into a huge
        // one; 16 by 16 needs 1024 bytes.
        const bool well_formed = image.width > 0 && image.height > 0 &&
                                 image.rgba.size() == static_cast<std::size_t>(image.width) *
                                                          static_cast<std::size_t>(image.height) * 4;
        if (!well_formed) {
            return std::nullopt;
        }
        pixmaps.m_pixmaps.push_back(Pixmap{image.width, image.height, to_network_argb(image.rgba)});
    }
    return pixmaps;
}

GVariant* TrayPixmaps::to_variant() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : m_pixmaps) {
        // The array copies the pixels, so the value may outlive this object.
        g_variant_builder_add(
            &builder, "(ii@ay)", pixmap.width, pixmap.height,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
}

} // namespace tessalune::shell::tray
