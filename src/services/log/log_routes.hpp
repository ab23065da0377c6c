#pragma once

#include "services/service_router.hpp"

namespace tessalune::services {

// plugin:log|log: {level, message} written to the program's log with target "webview".
void register_log_routes(ServiceRouter& router);

} // namespace tessalune::services
