#pragma once

#include "services/autostart/autostart.hpp"
#include "services/service_router.hpp"

#include <memory>

namespace tessalune::services {

// plugin:autostart|enable, |disable (null) and |is_enabled (boolean). The entry is written and
// removed on the runtime's blocking pool.
void register_autostart_routes(ServiceRouter& router, std::shared_ptr<const Autostart> autostart);

} // namespace tessalune::services
