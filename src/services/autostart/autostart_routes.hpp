#pragma once

#include "services/autostart/autostart.hpp"
#include "services/service_router.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tessalune::services {

// Start at login as a sandbox asks the host for it: the desktop portal's Background interface.
// Inside Flatpak an entry under the sandbox's own config directory is never read by the host.
class AutostartPortal {
public:
    // Whether start at login is granted now, or why the portal could not be asked.
    using Answer = std::function<void(std::expected<bool, std::string>)>;

    virtual ~AutostartPortal() = default;

    // Asks for start at login on or off with the settings' command line. UI thread; answer is
    // called once, on the UI thread, maybe much later (the desktop may ask the user).
    virtual void request_autostart(bool enable, Answer answer) = 0;
};

// plugin:autostart|enable, |disable (null) and |is_enabled (boolean). Without a portal the entry
// is written and removed on the runtime's blocking pool; with one (inside Flatpak) the portal
// is asked, and is_enabled tells what it granted last, as the autostart service records it.
void register_autostart_routes(ServiceRouter& router, std::shared_ptr<const Autostart> autostart,
                               std::shared_ptr<AutostartPortal> portal = nullptr);

} // namespace tessalune::services
