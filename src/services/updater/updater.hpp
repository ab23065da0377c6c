#pragma once

#include "runtime/runtime.hpp"
#include "services/updater/installer.hpp"
#include "services/updater/update_manifest.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessalune::services::updater {

struct UpdaterSettings {
    // Tried in order until one answers; "{{target}}" and "{{current_version}}" are filled in.
    std::vector<std::string> endpoints;
    // The minisign public key that update files must be signed with; empty: nothing can be
    // verified, so nothing is installed.
    std::string pubkey;
    std::string current_version;
    std::string target;
    DownloadUrlPolicy url_policy = DownloadUrlPolicy::HttpsOnly;
    // Downloads are kept here until they are verified and installed; a directory private to
    // this user (see open_private_directory). Empty: there is nowhere to download to.
    std::filesystem::path cache_dir;
    InstallTarget install_target;
    std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
    // A larger answer to a check is refused: update descriptions are small.
    std::size_t max_answer_bytes = std::size_t{1} << 20;
    // The download has no overall time limit (a large file on a slow line takes long), but it
    // may not take longer to connect, nor stay below 1 KiB/s for stall_time, nor grow larger
    // than max_download_bytes (or than the size the server announces).
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    std::chrono::seconds stall_time = std::chrono::seconds(60);
    std::uint64_t max_download_bytes = std::uint64_t{1} << 30;

    // The settings this build was configured with, for the running installation.
    static UpdaterSettings from_build();
};

// Bytes received so far and the size the server announced (zero when it announced none).
// Called on the download's own thread, never on the UI thread.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The updater service: asks the update endpoint for a newer version, downloads it to the cache
// directory, checks its minisign signature against the configured key and only then installs
// it. Safe to share between tasks; one download runs at a time.
class Updater {
public:
    Updater(UpdaterSettings settings, runtime::Runtime& runtime);

    // No value when the server has nothing newer. A found update is remembered for
    // download_and_install().
    asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> check();

    // Downloads, verifies and installs the update the last check found.
    asio::awaitable<std::expected<void, std::string>> download_and_install(ProgressCallback progress);
    asio::awaitable<std::expected<void, std::string>> download_and_install(UpdateInfo update,
                                                                           ProgressCallback progress);

    const UpdaterSettings& settings() const { return m_settings; }

    struct Download;

private:
    asio::awaitable<std::expected<std::shared_ptr<Download>, std::string>>
    download(const UpdateInfo& update, const ProgressCallback& progress);

    UpdaterSettings m_settings;
    runtime::Runtime& m_runtime;
    std::mutex m_mutex;
    std::optional<UpdateInfo> m_found;
    std::atomic<bool> m_downloading{false};
};

// $XDG_CACHE_HOME (or ~/.cache) / the application's identifier / "updates"; empty when the
// user has no home directory.
std::filesystem::path default_cache_dir();

} // namespace tessalune::services::updater
