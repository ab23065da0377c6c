#pragma once

#include <string_view>

namespace tessalune::shell {

// The page shown in the main window when the front end cannot be loaded. It is served from a
// scheme of its own, outside the front end's origin, so it never gets the page channel, the
// page scripts or events. The main frame may commit it; every other foreign document in the
// main frame is sent back to the front end.
inline constexpr std::string_view kOfflinePageScheme = "tessalune-offline";
inline constexpr std::string_view kOfflinePageUri = "tessalune-offline://localhost/";

} // namespace tessalune::shell
