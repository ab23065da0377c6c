#pragma once

#include "shell/tray/tray_icon.hpp"

#include <array>

namespace tessalune::shell::tray {

// The sizes at which panels draw tray icons, from small panels at scale 1 to large ones at 2.
inline constexpr std::array<int, 6> kTrayIconSizes{16, 22, 24, 32, 48, 64};

// The tray icon at every one of those sizes, made at build time from the application icon set
// (icons/): the plain icon, and the icon with an unread dot for the attention state.
extern const std::array<IconImage, kTrayIconSizes.size()> kTrayIconImages;
extern const std::array<IconImage, kTrayIconSizes.size()> kTrayAttentionImages;

} // namespace tessalune::shell::tray
