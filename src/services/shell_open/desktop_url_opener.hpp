#pragma once

#include "services/shell_open/shell_open_routes.hpp"

namespace tessalune::services {

// Hands links to the user's default handler: through the desktop portal's OpenURI when a
// portal runs on the session bus, otherwise through GIO's default-handler launch. UI thread.
class DesktopUrlOpener : public UrlOpener {
public:
    void open(std::string url, DoneFn done) override;
};

// Opens a link that leaves the front end in the user's browser, for the navigation policy and
// the context menu alike: only what check_open_url accepts (http, https, mailto), through
// DesktopUrlOpener. A refusal or a failure is logged with the link's origin, never its whole
// text (links carry tokens). UI thread.
void open_in_browser(const std::string& url);

} // namespace tessalune::services
