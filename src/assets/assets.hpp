#pragma once

// The assets embedded at build time from resources/, and the descriptions of the D-Bus
// interfaces the program exports (see tools/embed and cmake/Embed.cmake).
//
// Placeholders:
// - Page scripts (resources/*.js): the build replaces __TESSALUNE_ISOLATION_SCHEME__ with
//   config::kIsolationScheme, so script() returns text ready to install as-is.
// - The isolation page (resources/isolation/index.html) keeps __TESSALUNE_ORIGIN__,
//   __TESSALUNE_KEY__ and __TESSALUNE_NONCE__ in its attributes; render_isolation_page() fills
//   them in each time the shell serves the page. They never occur in the inline script or style
//   texts (the build checks this), so the hash sources stay valid for every rendering.
//
// This file needs neither GTK nor WebKit: it builds into the core library and links only the
// Brotli decoder.

#include <array>
#include <string>
#include <string_view>

namespace tessalune::assets {

// The isolation page template, decompressed, with its placeholders in place.
std::string isolation_page();

// The page script embedded from resources/<stem>.js (for example "page_api", "bridge_world").
// Throws std::out_of_range for a stem that was not embedded.
std::string_view script(std::string_view stem);

// The file the build embedded under this name (for example "offline/page.html", or
// "dbus/org.kde.StatusNotifierItem.xml" for an exported interface). Throws std::out_of_range for
// a name that was not embedded.
std::string_view file(std::string_view name);

// The content-policy hash sources ("'sha256-<base64>'") of the isolation page's two inline
// scripts, in document order (frame script, hook script), and of its style element.
std::array<std::string_view, 2> isolation_script_hashes();
std::string_view style_hash();

// The isolation page with the main page's origin, the base64 per-start key and the script
// nonce filled in; each value is escaped for use inside a double-quoted HTML attribute.
std::string render_isolation_page(std::string_view main_origin, std::string_view key_base64,
                                  std::string_view nonce);

} // namespace tessalune::assets
