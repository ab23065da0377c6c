#pragma once

#include "services/shell_open/shell_open_routes.hpp"

namespace tessalune::services {

// Hands links to the user's default handler: through the desktop portal's OpenURI when a
// portal runs on the session bus, otherwise through GIO's default-handler launch. UI thread.
class DesktopUrlOpener : public UrlOpener {
public:
    void open(std::string url, DoneFn done) override;
};

} // namespace tessalune::services
