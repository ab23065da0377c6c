#pragma once

#include <filesystem>
#include <string_view>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Where the web view keeps what a browser tab keeps between runs (cookies, local storage,
// IndexedDB, caches): the application's data and cache directories, named after the
// identifier like the log directory, each mode 0700.
struct WebsiteDataDirectories {
    std::filesystem::path data;  // $XDG_DATA_HOME/<identifier>
    std::filesystem::path cache; // $XDG_CACHE_HOME/<identifier>
    // Where the engine kept them before, named after the executable; moved over once.
    std::filesystem::path old_data;
    std::filesystem::path old_cache;

    static WebsiteDataDirectories for_application(std::string_view identifier, std::string_view executable);
};

// The web context for the application's windows: website data in the directories above, with
// cookies persisted in SQLite, after moving data left in the old directories. UI thread.
// Returns a new reference.
WebKitWebContext* new_web_context(const WebsiteDataDirectories& directories);

// Moves every entry of `from` into `to` that `to` does not have yet, then removes `from` when
// it is left empty. Entries `to` already has stay where they are, with one Warn line.
void move_website_data(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace tessalune::shell
