#pragma once

#include "services/service_router.hpp"

namespace tessalune::services {

// plugin:window-state|save_window_state ({flags}, default all six aspects) saves the windows'
// state now; plugin:window-state|restore_state ({label, flags}) puts a window back where the
// file says. Both run on the UI thread through the application handle.
void register_window_state_routes(ServiceRouter& router);

} // namespace tessalune::services
