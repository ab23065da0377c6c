#pragma once

#include "services/deep_link/deep_link.hpp"
#include "services/service_router.hpp"

#include <memory>

namespace tessalune::services {

// plugin:deep-link|get_current: the current link as an array of strings, or null when no launch
// has carried one.
void register_deep_link_routes(ServiceRouter& router, std::shared_ptr<const DeepLinkService> links);

} // namespace tessalune::services
