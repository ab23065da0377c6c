#pragma once

#include "bridge/dispatcher.hpp"
#include "sync/background_service.hpp"

namespace tessalune::commands {

// Binds the four bg_service_* rows to the given service; the program binds them to
// sync::BackgroundService::instance().
void bind_background_sync_commands(bridge::CommandRegistry& registry, sync::BackgroundService& service);

} // namespace tessalune::commands
