#pragma once

#include "support/json.hpp"

#include <string>
#include <vector>

namespace tessalune::config {

// A platform service as the shell registers it: the identifier under which it registers
// itself (and under which its page permissions are granted) and the settings the program
// gives it.
struct PlatformService {
    std::string identifier;
    Json settings;
};

// The thirteen platform services with their settings, in registration order.
std::vector<PlatformService> platform_services();

} // namespace tessalune::config
