#include "shell/website_data.hpp"

#include "config/website_data.hpp"
#include "net/settings_proxy_chooser.hpp"
#include "shell/own_directories.hpp"
#include "support/atomic_file.hpp"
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
#include <fstream>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <vector>

namespace tessalune::shell {

namespace {

namespace fs = std::filesystem;

// The record, inside the website data directory, of the move of what earlier versions left
// elsewhere: "moving" while it runs (an interrupted move is finished by the next start), "done"
// once it is over. The page never reaches the directory, so it cannot forge or remove it.
constexpr std::string_view kMoveRecord = ".old-data-move";
// Where old data that could not move goes: inside the website data directory, out of every
// scope of the page's, never replacing anything.
constexpr std::string_view kSetAsideDirectory = "set-aside";

// The database an entry belongs to: "cookies.sqlite" for "cookies.sqlite-wal", itself otherwise.
std::string_view database_of(std::string_view name) {
    for (const auto suffix : config::kSqliteJournalSuffixes) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            return name.substr(0, name.size() - suffix.size());
        }
    }
    return name;
}

// A record of a few bytes; empty when there is none or it cannot be read.
std::string read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return text;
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
    directories.data = directories.app_data / config::kWebsiteDataDirectoryName;
    directories.cache = *cache_home / identifier;
    // Only a plain name can be an old directory: never the data home itself or its parent.
    if (!executable.empty() && executable != "." && executable != ".." && executable != identifier &&
        executable.find('/') == std::string_view::npos) {
        directories.old_data = *data_home / executable;
        directories.old_cache = *cache_home / executable;
    }
    return directories;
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

void set_aside_website_data(const fs::path& from, const fs::path& aside) {
    std::error_code error;
    if (from.empty() || !fs::is_directory(fs::symlink_status(from, error))) {
        return;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(from, error)) {
        auto name = entry.path().filename().string();
        if (std::ranges::find(config::kEngineEntryNames, database_of(name)) !=
            config::kEngineEntryNames.end()) {
            names.push_back(std::move(name));
        }
    }
    if (names.empty()) {
        return;
    }
    // A directory of this occasion's own, so that a database and its journals stay together
    // and nothing set aside before is ever beside them.
    make_own_directory(aside);
    fs::path target;
    for (int n = 1; n < 1000 && target.empty(); ++n) {
        const auto candidate = aside / std::to_string(n);
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            target = candidate;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (target.empty()) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Old website data in {} could not be set aside: no directory in {}",
                                  from.string(), aside.string()));
        return;
    }
    std::vector<std::string> moved;
    std::vector<std::string> stuck;
    for (const auto& name : names) {
        if (auto renamed = rename_no_replace(from / name, target / name); renamed) {
            moved.push_back(name);
        } else {
            stuck.push_back(fmt::format("{} ({})", name, os_error_text(renamed.error())));
        }
    }
    if (!stuck.empty()) {
        logging::warn(
            logging::Target::Desktop,
            fmt::format("Old website data in {} could not be moved into the session nor set aside: {}",
                        from.string(), fmt::join(stuck, ", ")));
    }
    if (!moved.empty()) {
        logging::warn(
            logging::Target::Desktop,
            fmt::format("Old website data in {} was not moved into the session; set it aside in {}: {}",
                        from.string(), target.string(), fmt::join(moved, ", ")));
    }
}

void move_old_website_data(const WebsiteDataDirectories& directories) {
    if (directories.data.empty()) {
        return;
    }
    const auto record = directories.data / kMoveRecord;
    const auto recorded = read_small_file(record);
    if (recorded == "done\n") {
        // Nothing moves any more; an engine's name beside the page's files (which the page can
        // no longer write, but an older version's page could) is still not left there.
        set_aside_website_data(directories.app_data, directories.data / kSetAsideDirectory);
        return;
    }
    std::error_code error;
    // Old data moves only into a session that is new (empty, apart from this move's own record)
    // or into the one this move was filling when it was cut short. A session an earlier version
    // made already holds the user's data: what is still outside it was either left there for a
    // conflict or put there since, and is set aside rather than taken in.
    const bool resuming = recorded == "moving\n";
    const bool fresh = fs::is_empty(directories.data, error) && !error;
    if (resuming || fresh) {
        if (auto written = write_file_atomically(record, "moving\n", 0600); !written) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("Cannot record the move of old website data: {}", written.error()));
            return;
        }
        move_website_data(directories.app_data, directories.data, config::kEngineEntryNames);
        move_website_data(directories.old_data, directories.data);
        move_website_data(directories.old_cache, directories.cache);
    }
    set_aside_website_data(directories.app_data, directories.data / kSetAsideDirectory);
    if (auto written = write_file_atomically(record, "done\n", 0600); !written) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Cannot record the move of old website data: {}", written.error()));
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
    for (const auto suffix : config::kSqliteJournalSuffixes) {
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
    make_own_directory(directories.app_data);
    make_own_directory(directories.data);
    make_own_directory(directories.cache);
    // Before the engine opens anything, so the data it finds is the user's own session.
    move_old_website_data(directories);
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
