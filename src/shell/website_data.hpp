#pragma once

#include "settings/settings_store.hpp"

#include <filesystem>
#include <span>
#include <string_view>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Where the web view keeps what a browser tab keeps between runs (cookies, local storage,
// IndexedDB, service workers, HSTS, caches). It is the user's session, not the page's files: the
// data directory is a directory of its own inside the application's data directory, and the
// page's file scopes deny it and the whole cache directory, for reading as for writing. Each is
// mode 0700.
struct WebsiteDataDirectories {
    std::filesystem::path data;  // $XDG_DATA_HOME/<identifier>/website-data
    std::filesystem::path cache; // $XDG_CACHE_HOME/<identifier>
    // Where earlier versions kept the data, moved over at start: the application's data
    // directory itself (the engine's entries only, since the page's own files live there too),
    // and before that a directory named after the executable (all of it).
    std::filesystem::path app_data;
    std::filesystem::path old_data;
    std::filesystem::path old_cache;

    // Empty paths when there is no home directory to put them in.
    static WebsiteDataDirectories for_application(std::string_view identifier, std::string_view executable);
};

// The web context for the application's windows: website data in the directories above, with
// cookies persisted in SQLite, after moving data left where earlier versions kept it and
// moving aside a cookie database that cannot be opened. UI thread. Returns a new reference.
WebKitWebContext* new_web_context(const WebsiteDataDirectories& directories);

// Sends the page's traffic the way the application's proxy setting says: the desktop's proxy
// settings (the engine's default), no proxy, or the manual proxy for every request, host names
// sent to a SOCKS5 proxy unresolved. A manual setting that names no usable proxy sends the page
// to a proxy that cannot be reached rather than directly. UI thread.
void apply_proxy_setting(WebKitWebContext* context, const settings::ProxySetting& setting);

// Moves the entries of `from` into `to` by rename, never a copy and never replacing anything:
// all of them, or with `only` those with one of these names. An SQLite database moves with its
// "-wal", "-shm" and "-journal" files. A database that `to` has too stays where it is with all
// its files; so does any entry whose name `to` already has; both get one Warn line. Interrupted,
// the next call moves what is left. `from` is removed once empty (only when moving everything).
void move_website_data(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::span<const std::string_view> only = {});

// Moves the engine's entries (by the names config::kEngineEntryNames, with their journals) out
// of `from` into a new numbered directory inside `aside` ("1", "2", …), private and never
// replacing anything; one Warn line says what went where.
void set_aside_website_data(const std::filesystem::path& from, const std::filesystem::path& aside);

// The move of website data left where earlier versions kept it, at most once per session
// directory: into a website data directory only while it is new (empty) or while this move was
// filling it when it was cut short, recorded in a file inside it that the page cannot reach.
// Whatever engine entries are in the application's data directory afterwards, at every start (a
// conflict with the session, or names a page put there), are set aside inside the session
// directory, so none stays where the page's files are.
void move_old_website_data(const WebsiteDataDirectories& directories);

// Checks that the cookie database at `path` opens as an SQLite database; one that does not (a
// crash or a full disk can leave it so) is moved aside with its journal files under the suffix
// ".corrupt", with one Warn line, so the engine starts a fresh one and keeps sessions again.
// Nothing happens when there is no database yet.
void set_aside_unusable_cookie_database(const std::filesystem::path& path);

} // namespace tessalune::shell
