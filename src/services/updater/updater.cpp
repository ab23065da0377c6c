#include "services/updater/updater.hpp"

#include "config/app_config.hpp"
#include "config/build_config.hpp"
#include "config/profile.hpp"
#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "services/updater/minisign.hpp"
#include "support/file_descriptor.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/private_directory.hpp"
#include "support/url.hpp"
#include "support/xdg.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tessalune::services::updater {

namespace {

constexpr std::string_view kCheckFailed = "Update check failed: ";
constexpr std::string_view kRejected = "Update rejected: ";
constexpr std::string_view kDownloadFailed = "Update download failed: ";
constexpr std::string_view kInstallFailed = "Update install failed: ";

std::string failure(std::string_view operation, std::string_view why) {
    return fmt::format("{}{}", operation, why);
}

// The last segment of the URL's path: the name the release was published under.
std::string offered_file_name(std::string_view url) {
    const auto parsed = parse_url(url);
    return parsed ? parsed->path.substr(parsed->path.rfind('/') + 1) : std::string();
}

// The offered name reduced to characters that are safe in a file name; the extension is kept
// because package tools tell formats apart by it.
std::string download_file_name(std::string_view url) {
    const auto segment = offered_file_name(url);
    std::string name;
    for (const char c : segment) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '-' || c == '_' || c == '+';
        name += safe ? c : '_';
    }
    if (name.empty() || name.front() == '.') {
        name = "update" + name;
    }
    return name.substr(0, 128);
}

// The file a streaming download writes, shared with the HTTP client's driver thread, which
// writes each piece as it arrives. Progress goes out in steps small enough to look smooth and
// large enough not to flood the page. The mutex matters only when the awaiting task is
// cancelled: the driver may still deliver a piece while the task closes the file.
class DownloadSink {
public:
    // Writes through a descriptor of its own (a duplicate), which it syncs and closes at the end.
    DownloadSink(int fd, ProgressCallback progress) : m_fd(::dup(fd)), m_progress(std::move(progress)) {
        if (m_fd < 0) {
            m_write_error = errno;
        }
    }
    ~DownloadSink() { close(); }
    DownloadSink(const DownloadSink&) = delete;
    DownloadSink& operator=(const DownloadSink&) = delete;

    bool write(std::string_view piece) {
        std::lock_guard lock(m_mutex);
        if (m_fd < 0) {
            return false;
        }
        if (!write_all(m_fd, piece)) {
            m_write_error = errno != 0 ? errno : EIO;
            return false;
        }
        return true;
    }

    void advanced(std::uint64_t done, std::uint64_t total) {
        m_done = done;
        m_total = total;
        const std::uint64_t step = std::max<std::uint64_t>(std::uint64_t{64} << 10, total / 200);
        if (m_progress && (done - m_reported >= step || done == total)) {
            m_reported = done;
            m_progress(done, total);
        }
    }

    // After the transfer: the last step, when the size was not announced.
    void finish_progress() {
        if (m_progress && m_reported != m_done) {
            m_reported = m_done;
            m_progress(m_done, m_total);
        }
    }

    // Syncs and closes the file; errno-style code of the first failure, or 0.
    int close() {
        std::lock_guard lock(m_mutex);
        if (m_fd < 0) {
            return m_write_error;
        }
        const int fd = std::exchange(m_fd, -1);
        if (::fsync(fd) != 0 && m_write_error == 0) {
            m_write_error = errno;
        }
        if (::close(fd) != 0 && m_write_error == 0) {
            m_write_error = errno;
        }
        return m_write_error;
    }

private:
    std::mutex m_mutex;
    int m_fd;
    int m_write_error = 0;
    ProgressCallback m_progress;
    // Driver thread only while the transfer runs; read by the task after it ends.
    std::uint64_t m_done = 0;
    std::uint64_t m_total = 0;
    std::uint64_t m_reported = 0;
};

// Whether something is going on, for as long as this object lives.
class ClearOnExit {
public:
    explicit ClearOnExit(std::atomic<bool>& flag) : m_flag(flag) {}
    ~ClearOnExit() { m_flag = false; }
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// What a file must pass before it is installed.
struct UpdateChecks {
    MinisignPublicKey key;
    MinisignSignature signature;
    // What the file must have been signed as: the version offered, newer than the running
    // one, under the file name it was offered as.
    SemVer offered;
    SemVer running;
    std::string file_name;
};

// The signature's trusted comment binds the file to a version and a name, so that a genuinely
// signed older release cannot be offered as a newer one, nor one platform's file as another's.
std::expected<void, std::string> check_binding(const UpdateChecks& checks) {
    const auto release = SignedRelease::from_trusted_comment(checks.signature.trusted_comment);
    const auto version = SemVer::parse(release.version);
    if (!version || !(*version == checks.offered)) {
        return std::unexpected(failure(kRejected, "the signature is for another version"));
    }
    if (!(checks.running < *version)) {
        return std::unexpected(failure(kRejected, "the signature is for a version that is not newer than the "
                                                  "running version"));
    }
    // A name missing on both sides is no binding at all: any file would pass as any other.
    if (release.file.empty() || checks.file_name.empty() || release.file != checks.file_name) {
        return std::unexpected(failure(kRejected, "the signature is for another file"));
    }
    return {};
}

std::expected<void, std::string> verify_and_install(const UpdateChecks& checks, const VerifiedFile& file,
                                                    const InstallTarget& target) {
    if (auto verified = verify_descriptor(checks.key, checks.signature, file.fd); !verified) {
        return std::unexpected(
            failure(kRejected,
                    fmt::format("{}; the download was deleted and nothing was installed", verified.error())));
    }
    if (auto bound = check_binding(checks); !bound) {
        return bound;
    }
    if (auto installed = install_update(target, file); !installed) {
        return std::unexpected(failure(kInstallFailed, installed.error()));
    }
    return {};
}

template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, std::string> outcome) {
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return std::move(*outcome);
}

} // namespace

// A download in the private cache directory, removed when the last holder lets go: an
// unverified file must not linger, and a verified one has been copied or handed over.
struct Updater::Download {
    FileDescriptor dir;
    std::string name;
    FileDescriptor file;
    std::filesystem::path path;

    Download() = default;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download() {
        if (dir && !name.empty()) {
            ::unlinkat(dir.get(), name.c_str(), 0);
        }
    }
};

UpdaterSettings UpdaterSettings::from_build() {
    const auto& config = config::app_config();
    UpdaterSettings settings;
    settings.endpoints = config.updater.endpoints;
    settings.pubkey = config.updater.pubkey;
    settings.current_version = config.version;
    settings.target = current_target();
    // Development builds may fetch from a local test server.
    settings.url_policy = config::kDevBuild ? DownloadUrlPolicy::HttpOrHttps : DownloadUrlPolicy::HttpsOnly;
    settings.cache_dir = default_cache_dir();
    settings.install_target = detect_install_target();
    return settings;
}

std::filesystem::path default_cache_dir() {
    const auto cache = config::profile_directory(xdg::BaseDir::Cache);
    return cache ? *cache / "updates" : std::filesystem::path();
}

// Everything that can be refused without the file is refused before downloading it.
std::expected<UpdateChecks, std::string> checks_for(const UpdaterSettings& settings,
                                                    const UpdateInfo& update) {
    if (settings.pubkey.empty()) {
        return std::unexpected(failure(
            kRejected, "no public key is configured, so no downloaded update can be verified or installed"));
    }
    auto key = MinisignPublicKey::parse(settings.pubkey);
    if (!key) {
        return std::unexpected(
            failure(kRejected, fmt::format("the configured public key is unusable: {}", key.error())));
    }
    auto signature = MinisignSignature::parse(update.signature);
    if (!signature) {
        return std::unexpected(failure(kRejected, signature.error()));
    }
    if (const auto allowed = check_download_url(update.download_url, settings.url_policy); !allowed) {
        return std::unexpected(failure(kRejected, allowed.error()));
    }
    const auto offered = SemVer::parse(update.version);
    if (!offered) {
        return std::unexpected(failure(kRejected, offered.error()));
    }
    const auto running = SemVer::parse(settings.current_version);
    if (!running) {
        return std::unexpected(failure(kRejected, running.error()));
    }
    return UpdateChecks{*key, *signature, *offered, *running, offered_file_name(update.download_url)};
}

Updater::Updater(UpdaterSettings settings, runtime::Runtime& runtime)
    : m_settings(std::move(settings)), m_runtime(runtime) {}

asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> Updater::check() {
    const auto current = SemVer::parse(m_settings.current_version);
    if (!current) {
        co_return std::unexpected(failure(kCheckFailed, current.error()));
    }
    if (m_settings.endpoints.empty()) {
        co_return std::unexpected(failure(kCheckFailed, "no update endpoint is configured"));
    }
    net::HttpClient client(net::HttpClient::Options{.timeout = m_settings.check_timeout,
                                                    .max_body_bytes = m_settings.max_answer_bytes});
    std::string last_error;
    for (const auto& endpoint : m_settings.endpoints) {
        const auto url = expand_endpoint(endpoint, m_settings.target, m_settings.current_version);
        net::HttpRequest request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        const auto response = co_await client.get(request);
        if (!response) {
            // An unreachable server is not the last word while others are configured.
            last_error = fmt::format("the update server could not be reached: {}", response.error());
            continue;
        }
        if (response->status == 204) {
            std::lock_guard lock(m_mutex);
            m_found.reset();
            co_return std::optional<UpdateInfo>();
        }
        if (response->status != 200) {
            last_error = fmt::format("the update server answered {} {}", response->status,
                                     net::reason_phrase(response->status));
            continue;
        }
        auto parsed = parse_update_answer(response->body, m_settings.target, *current, m_settings.url_policy);
        if (!parsed) {
            co_return std::unexpected(failure(kCheckFailed, parsed.error()));
        }
        std::lock_guard lock(m_mutex);
        m_found = *parsed;
        co_return std::move(*parsed);
    }
    co_return std::unexpected(failure(kCheckFailed, last_error));
}

asio::awaitable<std::expected<void, std::string>> Updater::download_and_install(ProgressCallback progress) {
    std::optional<UpdateInfo> found;
    {
        std::lock_guard lock(m_mutex);
        found = m_found;
    }
    if (!found) {
        co_return std::unexpected(failure(kRejected, "no update has been found; check for updates first"));
    }
    auto outcome = co_await download_and_install(std::move(*found), std::move(progress));
    co_return outcome;
}

asio::awaitable<std::expected<void, std::string>> Updater::download_and_install(UpdateInfo update,
                                                                                ProgressCallback progress) {
    auto checks = checks_for(m_settings, update);
    if (!checks) {
        co_return std::unexpected(std::move(checks.error()));
    }
    if (m_downloading.exchange(true)) {
        co_return std::unexpected(failure(kRejected, "an update is already being downloaded"));
    }
    const ClearOnExit release(m_downloading);
    auto downloaded = co_await download(update, progress);
    if (!downloaded) {
        co_return std::unexpected(std::move(downloaded.error()));
    }
    // Verification and installation read the descriptor the download wrote, never the name.
    // This call keeps the download (and removes it when it returns); the job only borrows it,
    // so the file is gone by the time the caller hears the outcome.
    // Named, not temporaries: g++ 12 can destroy temporaries of a co_await expression twice.
    auto job = [checks = std::move(*checks),
                file = VerifiedFile{(*downloaded)->file.get(), (*downloaded)->path},
                target = m_settings.install_target] { return verify_and_install(checks, file, target); };
    auto outcome = co_await m_runtime.run_blocking(runtime::BlockingClass::LongJob, std::move(job));
    co_return flatten(std::move(outcome));
}

asio::awaitable<std::expected<std::shared_ptr<Updater::Download>, std::string>>
Updater::download(const UpdateInfo& update, const ProgressCallback& progress) {
    if (m_settings.cache_dir.empty()) {
        co_return std::unexpected(failure(
            kDownloadFailed, "there is no cache directory to download to (the user has no home directory)"));
    }
    auto dir = open_private_directory(m_settings.cache_dir);
    if (!dir) {
        co_return std::unexpected(failure(kDownloadFailed, dir.error()));
    }
    auto file = std::make_shared<Download>();
    file->dir = std::move(*dir);
    const auto name = download_file_name(update.download_url);
    file->path = m_settings.cache_dir / name;
    // A file left by an earlier run is replaced by a new one of our own making.
    ::unlinkat(file->dir.get(), name.c_str(), 0);
    file->file = FileDescriptor(
        ::openat(file->dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file->file) {
        co_return std::unexpected(failure(
            kDownloadFailed, fmt::format("cannot create {}: {}", file->path.string(), os_error_text(errno))));
    }
    file->name = name;
    auto sink = std::make_shared<DownloadSink>(file->file.get(), progress);
    net::HttpRequest request;
    request.url = update.download_url;
    net::BodyStream stream;
    stream.sink = [sink](std::string_view piece) { return sink->write(piece); };
    stream.on_progress = [sink](std::uint64_t done, std::uint64_t total) { sink->advanced(done, total); };
    net::HttpClient client(net::HttpClient::Options{.timeout = std::chrono::milliseconds(0),
                                                    .max_body_bytes = std::size_t{1} << 16,
                                                    .connect_timeout = m_settings.connect_timeout,
                                                    .stall_bytes_per_second = 1024,
                                                    .stall_time = m_settings.stall_time,
                                                    .max_stream_bytes = m_settings.max_download_bytes});
    const auto response = co_await client.get(request, std::move(stream));
    const int write_error = sink->close();
    const auto cannot_write = [&](int code) {
        return failure(kDownloadFailed,
                       fmt::format("cannot write {}: {}", file->path.string(), os_error_text(code)));
    };
    if (!response) {
        co_return std::unexpected(write_error != 0 ? cannot_write(write_error)
                                                   : failure(kDownloadFailed, response.error()));
    }
    if (response->status != 200) {
        co_return std::unexpected(
            failure(kDownloadFailed, fmt::format("the server answered {} {}", response->status,
                                                 net::reason_phrase(response->status))));
    }
    if (write_error != 0) {
        co_return std::unexpected(cannot_write(write_error));
    }
    sink->finish_progress();
    co_return file;
}

} // namespace tessalune::services::updater
