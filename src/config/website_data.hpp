#pragma once

#include <array>
#include <span>
#include <string_view>

namespace tessalune::config {

// The directory inside the application's data directory where the web engine keeps the user's
// session (cookies, local storage, IndexedDB, service workers, HSTS).
inline constexpr std::string_view kWebsiteDataDirectoryName = "website-data";

// The names the engine (and its SQLite cookie store) gives its entries in a data directory. A
// newer engine may add names; what it adds is made in the website data directory, which the
// page never reaches, and never needs moving.
inline constexpr std::array<std::string_view, 13> kEngineEntryNames{
    "cookies.sqlite",
    "hsts-storage.sqlite",
    "localstorage",
    "databases",
    "indexeddb",
    "serviceworkers",
    "storage",
    "mediakeys",
    "itp",
    "deviceidhashsalts",
    "resourceloadstatistics",
    "offlineapplications",
    "CacheStorage",
};

// The files SQLite keeps beside a database while it writes.
inline constexpr std::array<std::string_view, 3> kSqliteJournalSuffixes{"-wal", "-shm", "-journal"};

} // namespace tessalune::config
