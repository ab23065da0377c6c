#include "hardening/letterbox.hpp"

#include "support/logging.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tessalune::hardening {

std::optional<Size> snapped_size(Size physical) {
    const Size snapped{physical.width / kLetterboxWidthStep * kLetterboxWidthStep,
                       physical.height / kLetterboxHeightStep * kLetterboxHeightStep};
    if (snapped == physical) {
        return std::nullopt;
    }
    return snapped;
}

void letterbox(LetterboxWindow& window) {
    const auto physical = window.inner_physical_size();
    if (!physical) {
        return;
    }
    const auto snapped = snapped_size(*physical);
    if (!snapped) {
        return;
    }
    // The grid is in physical pixels, so the request is converted to logical units: on a
    // display scaled by 2 a snapped 1300 x 750 pixels is 650 x 375 units, not a window twice
    // the size.
    const unsigned scale = std::max(1u, window.scale_factor());
    window.set_logical_size({snapped->width / scale, snapped->height / scale});
    logging::info(logging::Target::PlatformHardening,
                  fmt::format("Letterboxing: snapped {}x{} \u2192 {}x{}", physical->width, physical->height,
                              snapped->width, snapped->height));
}

} // namespace tessalune::hardening
