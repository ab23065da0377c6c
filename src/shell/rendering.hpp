#pragma once

#include "hardening/rendering.hpp"

namespace tessalune::shell {

// Whether web views use accelerated compositing, decided once from the display and the GPUs
// and logged in one Info line. UI thread only, after GTK has opened the display.
const hardening::RenderingChoice& rendering_choice();

} // namespace tessalune::shell
