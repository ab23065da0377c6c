#pragma once

#include "services/autostart/autostart_routes.hpp"

#include <string>
#include <vector>

namespace tessalune::services {

// Start at login through org.freedesktop.portal.Background.RequestBackground on the session
// bus: the request with "autostart" and the command line, then the request's Response signal,
// whose "autostart" result is what was granted. The bus connection is made on first use;
// nothing waits on the UI thread. A request that is refused, cancelled or never reaches a
// portal answers with the reason.
class BackgroundPortal : public AutostartPortal {
public:
    explicit BackgroundPortal(std::vector<std::string> command_line);

    void request_autostart(bool enable, Answer answer) override;

private:
    std::vector<std::string> m_command_line;
};

} // namespace tessalune::services
