#include "shell/downloads.hpp"

#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "services/shell_open/desktop_url_opener.hpp"
#include "services/shell_open/folder_reveal.hpp"
#include "shell/download_placement.hpp"
#include "shell/referer.hpp"
#include "support/callback_guard.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"
#include "support/os_error.hpp"
#include "support/private_directory.hpp"
#include "support/url.hpp"
#include "tab/download_name.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

namespace tessalune::shell {

namespace fs = std::filesystem;

struct Downloads::Shared {
    std::string front_end_origin;
    // Finished and failed downloads alike: a page that starts hundreds gets a few notifications
    // and a summary.
    std::shared_ptr<services::Notifications> notifications;
    // Where the engine writes; empty when it could not be made private.
    fs::path work_directory;
    // Downloads under way, so that quitting can cancel them and leave nothing behind.
    std::vector<GObjectPtr<WebKitDownload>> running;
};

namespace {

constexpr const char* kTransferKey = "tessalune-transfer";
constexpr const char* kIcon = "tessalune";

// The name the engine writes under, in a directory of the download's own: it leaves no room for
// anything to be planted beside it, and whatever the engine appends for its temporary file
// never makes the user's name too long.
constexpr const char* kWorkFileName = "download";

// One download, owned by its WebKitDownload, whose signals carry it.
struct Transfer {
    std::weak_ptr<Downloads::Shared> shared;
    std::string uri;
    std::string name; // the cleaned name; empty until the destination is chosen
    fs::path work;    // the download's own directory among the private ones; empty until made
    bool refused = false;
    bool failed = false;
};

// Removes a download's own directory with what the engine left in it.
void remove_work(Transfer& transfer) {
    if (transfer.work.empty()) {
        return;
    }
    std::error_code error;
    fs::remove_all(transfer.work, error);
    if (error) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Cannot remove {}: {}", transfer.work.string(), error.message()));
    }
    transfer.work.clear();
}

void forget_running(Downloads::Shared& shared, WebKitDownload* download) {
    std::erase_if(shared.running,
                  [&](const GObjectPtr<WebKitDownload>& held) { return held.get() == download; });
}

std::string display_name(const fs::path& path) {
    GCharPtr name(g_filename_display_basename(path.c_str()));
    return name ? name.get() : path.filename().string();
}

std::string file_uri(const fs::path& path) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? uri.get() : std::string();
}

void open_with_default_handler(const std::string& uri) {
    services::DesktopUrlOpener opener;
    opener.open(uri, [uri](std::optional<std::string> error) {
        if (error) {
            logging::warn(logging::Target::Desktop, fmt::format("Cannot open {}: {}", uri, *error));
        }
    });
}

bridge::Notification download_notification(std::string title) {
    bridge::Notification notification;
    notification.title = std::move(title);
    notification.icon = kIcon;
    return notification;
}

// The buttons of the summary that stands for a burst of downloads.
std::vector<services::DesktopNotifier::Action> summary_actions() {
    return {{"show-in-folder", i18n::tr("Show in folder"),
             [] { open_with_default_handler(file_uri(downloads_directory())); }}};
}

// Whether the notification of a finished download offers "Open": never for a file the desktop
// would run rather than show.
enum class Opening { Offered, Never };

void notify_finished(const Downloads::Shared& shared, const fs::path& path, Opening opening) {
    const auto name = display_name(path);
    std::vector<services::DesktopNotifier::Action> actions;
    if (opening == Opening::Offered) {
        actions.push_back(
            {"open", i18n::tr("Open"), [uri = file_uri(path)] { open_with_default_handler(uri); }});
    }
    actions.push_back(
        {"show-in-folder", i18n::tr("Show in folder"), [path] { services::show_in_folder(path); }});
    shared.notifications->raise_download(download_notification(i18n::tr_format("Downloaded {}", {name})),
                                         std::move(actions), "transfer.complete", summary_actions());
}

void notify_failed(const Downloads::Shared& shared, const std::string& name) {
    shared.notifications->raise_download(
        download_notification(i18n::tr_format("Download failed: {}", {name})), {}, "transfer.error",
        summary_actions());
}

Transfer* transfer_of(WebKitDownload* download) {
    return static_cast<Transfer*>(g_object_get_data(G_OBJECT(download), kTransferKey));
}

// The name the failure notification gives: the file's, or the one the server suggested.
std::string failed_name(const Transfer& transfer, WebKitDownload* download) {
    if (!transfer.name.empty()) {
        return transfer.name;
    }
    auto* response = webkit_download_get_response(download);
    const char* suggested =
        response != nullptr ? webkit_uri_response_get_suggested_filename(response) : nullptr;
    return tab::clean_download_name(suggested != nullptr ? suggested : "");
}

gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
    return guard_callback("Choosing a download's file", gboolean{TRUE}, [&]() -> gboolean {
        auto* transfer = transfer_of(download);
        auto shared = transfer != nullptr ? transfer->shared.lock() : nullptr;
        if (transfer == nullptr || transfer->refused || !shared) {
            webkit_download_cancel(download);
            return TRUE;
        }
        transfer->name = tab::clean_download_name(suggested != nullptr ? suggested : "");
        // The engine writes into a fresh directory of this download's own among the private
        // ones; the finished file moves into Downloads.
        std::string work = (shared->work_directory / "XXXXXX").string();
        if (shared->work_directory.empty() || ::mkdtemp(work.data()) == nullptr) {
            const auto why =
                shared->work_directory.empty() ? std::string("no private directory") : os_error_text(errno);
            logging::warn(
                logging::Target::Desktop,
                fmt::format("Download of {} failed: cannot make its directory: {}", transfer->name, why));
            transfer->failed = true;
            notify_failed(*shared, transfer->name);
            webkit_download_cancel(download);
            return TRUE;
        }
        transfer->work = work;
        webkit_download_set_allow_overwrite(download, FALSE);
        webkit_download_set_destination(download, file_uri(transfer->work / kWorkFileName).c_str());
        return TRUE;
    });
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    guard_callback("A failed download", [&] {
        // Forgetting it below may drop every other reference, and its transfer goes with it.
        const auto keep = retain(download);
        auto* transfer = transfer_of(download);
        if (transfer == nullptr) {
            return;
        }
        auto shared = transfer->shared.lock();
        if (shared) {
            forget_running(*shared, download);
        }
        if (transfer->refused || transfer->failed) {
            return; // said already
        }
        transfer->failed = true;
        const auto name = failed_name(*transfer, download);
        // Nothing of a failed download stays: what the engine wrote is in its own directory.
        remove_work(*transfer);
        logging::warn(
            logging::Target::Desktop,
            fmt::format("Download of {} failed: {}", name,
                        error != nullptr && error->message != nullptr ? error->message : "unknown"));
        if (shared) {
            notify_failed(*shared, name);
        }
    });
}

// A connection that closes early can end a download as if it were complete: the length the
// server announced tells. A compressed body's length is that of the compressed bytes, while the
// engine counts the bytes it decoded, so there the length says nothing (a cut compressed
// stream fails in the decoder instead).
bool cut_short(WebKitDownload* download) {
    auto* response = webkit_download_get_response(download);
    if (response == nullptr) {
        return false;
    }
    auto* headers = webkit_uri_response_get_http_headers(response);
    const char* encoding =
        headers != nullptr ? soup_message_headers_get_list(headers, "Content-Encoding") : nullptr;
    if (encoding != nullptr && g_ascii_strcasecmp(encoding, "identity") != 0) {
        return false;
    }
    const auto expected = webkit_uri_response_get_content_length(response);
    return expected > 0 && webkit_download_get_received_data_length(download) < expected;
}

void fail_finished(WebKitDownload* download, const std::string& why) {
    GErrorPtr error(g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, why.c_str()));
    on_failed(download, error.get(), nullptr);
}

// Back on the UI thread with the placement of a download that is still running here (it is
// until this says so: quitting cancels those, and then there is nothing to finish).
void finish_placed(WebKitDownload* download, Placement placement) {
    auto* transfer = transfer_of(download);
    auto shared = transfer != nullptr ? transfer->shared.lock() : nullptr;
    if (transfer == nullptr || transfer->failed || !shared) {
        return;
    }
    if (!placement.moved) {
        fail_finished(download, placement.moved.error());
        return;
    }
    remove_work(*transfer);
    forget_running(*shared, download);
    logging::info(logging::Target::Desktop, fmt::format("Downloaded {}", placement.moved->string()));
    notify_finished(*shared, *placement.moved, placement.runs ? Opening::Never : Opening::Offered);
}

void on_finished(WebKitDownload* download, gpointer) {
    guard_callback("A finished download", [&] {
        const auto keep = retain(download);
        auto* transfer = transfer_of(download);
        if (transfer == nullptr || transfer->refused || transfer->failed || transfer->work.empty()) {
            return;
        }
        if (cut_short(download)) {
            fail_finished(download, "the connection ended before the whole file arrived");
            return;
        }
        if (transfer->shared.expired()) {
            remove_work(*transfer);
            return;
        }
        // The download stays among the running ones, which hold it, until it is placed. The
        // reference travels as a plain pointer so it is never released off the UI thread; it is
        // used there only while the running list still holds it.
        asio::post(runtime::Runtime::global().blocking_executor(runtime::BlockingClass::FileIo),
                   [download, shared = transfer->shared, written = transfer->work / kWorkFileName,
                    name = transfer->name] {
                       auto placement = std::make_shared<Placement>(
                           Placement{std::unexpected(std::string("the file could not be placed")), false});
                       guard_callback("Placing a finished download",
                                      [&] { *placement = place_download(written, name); });
                       runtime::run_on_main([download, shared, placement] {
                           const auto alive = shared.lock();
                           if (alive && std::ranges::any_of(alive->running, [&](const auto& held) {
                                   return held.get() == download;
                               })) {
                               finish_placed(download, std::move(*placement));
                           }
                       });
                   });
    });
}

} // namespace

Downloads::Downloads(WebKitWebContext* context, std::string front_end_url,
                     std::shared_ptr<services::Notifications> notifications, const fs::path& work_directory)
    : m_shared(std::make_shared<Shared>(Shared{origin_of(front_end_url), std::move(notifications), {}, {}})),
      m_signal(context, g_signal_connect(context, "download-started", G_CALLBACK(on_started), this)) {
    if (auto opened = open_private_directory(work_directory); !opened) {
        logging::warn(logging::Target::Desktop, fmt::format("Downloads cannot be saved: {}", opened.error()));
        return;
    }
    m_shared->work_directory = work_directory;
    // What an earlier run left when it ended in the middle of a download.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(work_directory, error)) {
        fs::remove_all(entry.path(), error);
    }
}

Downloads::~Downloads() {
    // Quitting in the middle of a download leaves nothing of it: each is cancelled, which ends
    // it as failed and removes what the engine wrote.
    auto running = std::move(m_shared->running);
    for (const auto& download : running) {
        auto* transfer = transfer_of(download.get());
        if (transfer != nullptr) {
            transfer->failed = true;
        }
        webkit_download_cancel(download.get());
        if (transfer != nullptr) {
            remove_work(*transfer);
        }
    }
}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    guard_callback("A download", [&] {
        auto& downloads = *static_cast<Downloads*>(self);
        auto* request = webkit_download_get_request(download);
        const char* raw_uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        auto* transfer =
            new Transfer{downloads.m_shared, raw_uri != nullptr ? raw_uri : "", {}, {}, false, false};
        g_object_set_data_full(G_OBJECT(download), kTransferKey, transfer,
                               [](gpointer data) { delete static_cast<Transfer*>(data); });
        // The transfer lives as long as the download, and these handlers with it.
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
        downloads.m_shared->running.push_back(retain(download));
        if (!tab::download_allowed(transfer->uri, referer_of(request),
                                   downloads.m_shared->front_end_origin)) {
            transfer->refused = true;
            // Only the origin: a download URL may carry tokens.
            const auto scheme = url_scheme(transfer->uri);
            const auto source = scheme == "blob"
                                    ? "blob:" + origin_of(std::string_view(transfer->uri).substr(5))
                                    : origin_of(transfer->uri);
            logging::warn(logging::Target::Desktop,
                          fmt::format("A download from {} was refused: only the front end's pages download",
                                      source.empty() ? scheme + ":" : source));
            forget_running(*downloads.m_shared, download);
            webkit_download_cancel(download);
        }
    });
}

} // namespace tessalune::shell
