#pragma once

#include "services/global_shortcut/global_shortcuts.hpp"
#include "services/service_router.hpp"

#include <memory>
#include <string_view>

namespace tessalune::services {

// Sent to the page on every press of a registered shortcut: {"shortcut": the accelerator text
// as the page registered it}.
inline constexpr std::string_view kGlobalShortcutEvent = "tessalune:global-shortcut";

// plugin:global-shortcut|register, |unregister and |is_registered, each with {shortcut}. The
// routes hold the service weakly: its owner ends it before the display goes away, and a call
// that arrives later is told the service is gone.
void register_global_shortcut_routes(ServiceRouter& router,
                                     std::weak_ptr<global_shortcut::GlobalShortcuts> shortcuts);

} // namespace tessalune::services
