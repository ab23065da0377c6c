#pragma once

#include "services/service_router.hpp"

namespace tessalune::services {

// plugin:clipboard-manager|write_text ({text}) and read_text on the CLIPBOARD selection, on the
// UI thread. An empty clipboard, or one without text, reads as null.
void register_clipboard_routes(ServiceRouter& router);

} // namespace tessalune::services
