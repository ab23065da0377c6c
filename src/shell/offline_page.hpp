#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tessalune::shell {

// The page shown in the main window when the front end cannot be loaded. It is served from a
// scheme of its own, outside the front end's origin, so it never gets the page channel, the
// page scripts or events. The main frame may commit it; every other foreign document in the
// main frame is sent back to the front end.
inline constexpr std::string_view kOfflinePageScheme = "tessalune-offline";
inline constexpr std::string_view kOfflinePageUri = "tessalune-offline://localhost/";

// URL patterns of the offline page, for the block list of scripts that must not run there.
inline constexpr const char* kOfflinePagePatterns[] = {"tessalune-offline://*/*", nullptr};

bool is_offline_page_uri(std::string_view uri);

// The wait before automatic attempt `attempt` (1 for the first retry): 1, 2, 4, 8, 15 and 30
// seconds, then every minute.
std::chrono::seconds offline_retry_delay(unsigned attempt);

struct OfflinePageText {
    std::string product;
    std::string address; // the location that failed
    std::string reason;  // what the network layer said
    bool network_available = true;
    std::chrono::seconds retry_in{0};
};

// The offline page's document, every value escaped for HTML.
std::string render_offline_page(const OfflinePageText& text);

// The content policy the offline page is served with: its own style sheet and script, nothing
// else, and no framing by anyone.
inline constexpr std::string_view kOfflinePagePolicy =
    "default-src 'none'; style-src 'self'; script-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page shown instead of reloading when the page's web process keeps ending, with a Reload
// link to kStoppedPageReloadUri.
inline constexpr std::string_view kStoppedPageUri = "tessalune-offline://localhost/stopped";
inline constexpr std::string_view kStoppedPageReloadUri = "tessalune-offline://localhost/reload";
std::string render_stopped_page(std::string_view product);

} // namespace tessalune::shell
