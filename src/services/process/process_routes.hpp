#pragma once

#include "services/service_router.hpp"

namespace tessalune::services {

// plugin:process|exit ({code}, default 0) and plugin:process|restart, through the
// application's orderly exit. The page may not see the answer: the window goes away.
void register_process_routes(ServiceRouter& router);

} // namespace tessalune::services
