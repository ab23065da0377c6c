#include "shell/website_data.hpp"

#include "net/settings_proxy_chooser.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/no_replace.hpp"
#include "support/os_error.hpp"
#include "support/xdg.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <vector>

namespace tessalune::shell {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kJournalSuffixes{"-wal", "-shm", "-journal"};

// Entries of the engine's base data directory, and the cookie database set below. A newer
// engine may add names; what it adds is made in the new directory and never needs moving.
constexpr std::array<std::string_view, 13> kEngineEntries{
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

// Creates the directory (and its parents) and keeps it to its owner: cookies are the user's
// session, and the directory may have been made by an older version with a looser mode.
void make_private_directory(const fs::path& dir) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        logging::warn(logging::Target::Desktop, fmt::format("Cannot create the website data directory {}: {}",
                                                            dir.string(), os_error_text(errno)));
        return;
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Cannot make {} private: {}", dir.string(), os_error_text(errno)));
    }
}

// The database an entry belongs to: "cookies.sqlite" for "cookies.sqlite-wal", itself otherwise.
std::string_view database_of(std::string_view name) {
    for (const auto suffix : kJournalSuffixes) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            return name.substr(0, name.size() - suffix.size());
        }
    }
    return name;
}

bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

} // namespace

WebsiteDataDirectories WebsiteDataDirectories::for_application(std::string_view identifier,
                                                               std::string_view executable) {
    WebsiteDataDirectories directories;
    const auto data_home = xdg::base_directory(xdg::BaseDir::Data);
    const auto cache_home = xdg::base_directory(xdg::BaseDir::Cache);
    if (!data_home || !cache_home) {
        return directories;
    }
    directories.app_data = *data_home / identifier;
    directories.data = directories.app_data / kWebsiteDataDirectoryName;
    directories.cache = *cache_home / identifier;
    // Only a plain name can be an old directory: never the data home itself or its parent.
    if (!executable.empty() && executable != "." && executable != ".." && executable != identifier &&
        executable.find('/') == std::string_view::npos) {
        directories.old_data = *data_home / executable;
        directories.old_cache = *cache_home / executable;
    }
    return directories;
}

std::span<const std::string_view> engine_entry_names() {
    return kEngineEntries;
}

void move_website_data(const fs::path& from, const fs::path& to, std::span<const std::string_view> only) {
    std::error_code error;
    if (from.empty() || from == to || !fs::is_directory(fs::symlink_status(from, error))) {
        return;
    }
    // The entries to move, by the database they belong to.
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& entry : fs::directory_iterator(from, error)) {
        const auto name = entry.path().filename().string();
        const auto database = database_of(name);
        if (only.empty() || std::ranges::find(only, database) != only.end()) {
            groups[std::string(database)].push_back(name);
        }
    }
    if (error) {
        logging::warn(logging::Target::Desktop, fmt::format("Cannot read the old website data in {}: {}",
                                                            from.string(), error.message()));
        return;
    }
    std::vector<std::string> left;
    std::size_t moved = 0;
    for (const auto& [database, names] : groups) {
        // A journal beside another copy of its database would corrupt that copy. A journal
        // alone at the target is this move's own, cut short before its database followed.
        if (entry_exists(from / database) && entry_exists(to / database)) {
            std::ranges::copy(names, std::back_inserter(left));
            continue;
        }
        for (const auto& name : names) {
            if (auto renamed = rename_no_replace(from / name, to / name); !renamed) {
                left.push_back(fmt::format("{} ({})", name, os_error_text(renamed.error())));
                continue;
            }
            ++moved;
        }
    }
    if (!left.empty()) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Website data left in {}: {}", from.string(), fmt::join(left, ", ")));
        return;
    }
    if (only.empty()) {
        fs::remove(from, error);
    }
    if (moved > 0) {
        logging::info(logging::Target::Desktop,
                      fmt::format("Moved the website data from {} to {}", from.string(), to.string()));
    }
}

void set_aside_unusable_cookie_database(const fs::path& path) {
    if (!entry_exists(path)) {
        return;
    }
    // Opening reads the header and the schema, which is what the cookie store needs first; a
    // hot journal is rolled back as the store would do.
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> database(raw, sqlite3_close);
    int status = opened;
    if (status == SQLITE_OK) {
        status =
            sqlite3_exec(database.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (status == SQLITE_OK) {
        return;
    }
    const std::string reason = database ? sqlite3_errmsg(database.get()) : sqlite3_errstr(status);
    const fs::path aside = path.string() + ".corrupt";
    // An older one set aside makes room: only the latest is worth looking at.
    std::error_code ignored;
    fs::remove(aside, ignored);
    std::vector<fs::path> journals;
    for (const auto suffix : kJournalSuffixes) {
        journals.emplace_back(path.string() + std::string(suffix));
    }
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("The cookie database {} cannot be opened ({}) nor moved aside: {}",
                                  path.string(), reason, os_error_text(errno)));
        return;
    }
    for (const auto& journal : journals) {
        const fs::path journal_aside = aside.string() + journal.string().substr(path.string().size());
        fs::remove(journal_aside, ignored);
        if (entry_exists(journal)) {
            fs::rename(journal, journal_aside, ignored);
        }
    }
    logging::warn(
        logging::Target::Desktop,
        fmt::format("The cookie database {} cannot be opened ({}); moved it to {} and started a fresh one",
                    path.string(), reason, aside.string()));
}

void apply_proxy_setting(WebKitWebContext* context, const settings::ProxySetting& setting) {
    auto* manager = webkit_web_context_get_website_data_manager(context);
    switch (setting.mode) {
    case settings::ProxyMode::Desktop:
        webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT,
                                                               nullptr);
        return;
    case settings::ProxyMode::None:
        webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                               nullptr);
        return;
    case settings::ProxyMode::Manual:
        break;
    }
    // Port 9 of the loopback (discard) stands for "a proxy that cannot be reached": an incomplete
    // manual setting must never mean a direct connection.
    const auto uri = net::manual_proxy_uri(setting).value_or("http://127.0.0.1:9");
    auto* proxy = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    logging::info(logging::Target::Desktop,
                  fmt::format("The page's traffic goes through the proxy set in the "
                              "settings ({})",
                              settings::to_string(setting.type)));
}

WebKitWebContext* new_web_context(const WebsiteDataDirectories& directories) {
    if (directories.data.empty()) {
        logging::warn(logging::Target::Desktop,
                      "No home directory for website data: the page's session lasts for this run only");
        auto* context = webkit_web_context_new_ephemeral();
        apply_proxy_setting(context, settings::SettingsStore::instance().proxy());
        return context;
    }
    make_private_directory(directories.app_data);
    make_private_directory(directories.data);
    make_private_directory(directories.cache);
    // Before the engine opens anything, so the data it finds is the user's own session.
    move_website_data(directories.app_data, directories.data, kEngineEntries);
    move_website_data(directories.old_data, directories.data);
    move_website_data(directories.old_cache, directories.cache);
    const auto cookies = directories.data / "cookies.sqlite";
    set_aside_unusable_cookie_database(cookies);

    auto manager =
        adopt(webkit_website_data_manager_new("base-data-directory", directories.data.c_str(),
                                              "base-cache-directory", directories.cache.c_str(), nullptr));
    auto* context = webkit_web_context_new_with_website_data_manager(manager.get());
    // Only now, after the context (which loads the GL and much of the engine on this thread):
    // the cookie store is the first thing that starts the network process, which on a machine
    // with few cores would otherwise start while the context is still being made and slow it.
    // The store is in place long before the first request all the same.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    apply_proxy_setting(context, settings::SettingsStore::instance().proxy());
    return context;
}

} // namespace tessalune::shell
