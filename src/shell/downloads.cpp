#include "shell/downloads.hpp"

#include "services/shell_open/desktop_url_opener.hpp"
#include "support/callback_guard.hpp"
#include "support/file_descriptor.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"
#include "support/url.hpp"
#include "tab/download_name.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessalune::shell {

namespace fs = std::filesystem;

struct Downloads::Shared {
    std::string front_end_origin;
    std::shared_ptr<services::DesktopNotifier> notifier;
};

namespace {

constexpr const char* kTransferKey = "tessalune-transfer";
constexpr const char* kIcon = "tessalune";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// One download, owned by its WebKitDownload, whose signals carry it.
struct Transfer {
    std::weak_ptr<Downloads::Shared> shared;
    std::string uri;
    fs::path path; // the file made for it; empty until then
    bool refused = false;
    bool failed = false;
};

fs::path downloads_directory() {
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return downloads != nullptr && downloads[0] == '/' ? fs::path(downloads) : fs::path(g_get_home_dir());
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

// "Show in folder", one step after another, each only when the one before is not there: the
// desktop portal's OpenDirectory (it takes the file as a descriptor, so a sandboxed copy needs
// no access to the folder), the file manager's ShowItems (which selects the file), and the
// folder itself in its default handler. Every call is asynchronous.
struct Reveal {
    fs::path path;
    GObjectPtr<GDBusConnection> bus;
};

void on_shown_in_folder(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    guard_callback("Showing a download in its folder", [&] {
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return;
        }
        open_with_default_handler(file_uri(reveal->path.parent_path()));
    });
}

void show_with_file_manager(std::unique_ptr<Reveal> reveal) {
    const auto uri = file_uri(reveal->path);
    const char* items[] = {uri.c_str(), nullptr};
    auto* bus = reveal->bus.get();
    g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                           g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_shown_in_folder, reveal.release());
}

void on_portal_directory(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    guard_callback("Showing a download in its folder", [&] {
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr,
                                                                          result, &raw_error);
        GErrorPtr error(raw_error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return;
        }
        show_with_file_manager(std::move(reveal));
    });
}

void on_downloads_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    guard_callback("Showing a download in its folder", [&] {
        GError* raw_error = nullptr;
        reveal->bus.reset(g_bus_get_finish(result, &raw_error));
        GErrorPtr error(raw_error);
        FileDescriptor fd(::open(reveal->path.c_str(), O_PATH | O_CLOEXEC));
        if (!reveal->bus || !fd) {
            if (reveal->bus) {
                show_with_file_manager(std::move(reveal));
            } else {
                open_with_default_handler(file_uri(reveal->path.parent_path()));
            }
            return;
        }
        const int raw_fd = fd.release();
        auto fds = adopt(g_unix_fd_list_new_from_array(&raw_fd, 1)); // takes the descriptor over
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        auto* bus = reveal->bus.get();
        // Not started for us: only a portal the desktop already runs is used.
        g_dbus_connection_call_with_unix_fd_list(
            bus, kPortalName, kPortalPath, "org.freedesktop.portal.OpenURI", "OpenDirectory",
            g_variant_new("(sha{sv})", "", 0, &options), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, fds.get(), nullptr, on_portal_directory, reveal.release());
    });
}

void show_in_folder(const fs::path& path) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_downloads_bus, new Reveal{path, nullptr});
}

void notify_finished(const Downloads::Shared& shared, const fs::path& path) {
    const auto name = display_name(path);
    std::vector<services::DesktopNotifier::Action> actions{
        {"open", i18n::tr("Open"), [uri = file_uri(path)] { open_with_default_handler(uri); }},
        {"show-in-folder", i18n::tr("Show in folder"), [path] { show_in_folder(path); }},
    };
    shared.notifier->notify(bridge::Notification{i18n::tr_format("Downloaded {}", {name}), "", kIcon, "", ""},
                            std::move(actions), nullptr, "transfer.complete");
}

void notify_failed(const Downloads::Shared& shared, const std::string& name) {
    shared.notifier->notify(
        bridge::Notification{i18n::tr_format("Download failed: {}", {name}), "", kIcon, "", ""}, {}, nullptr,
        "transfer.error");
}

Transfer* transfer_of(WebKitDownload* download) {
    return static_cast<Transfer*>(g_object_get_data(G_OBJECT(download), kTransferKey));
}

// The name the failure notification gives: the file's, or the one the server suggested.
std::string failed_name(const Transfer& transfer, WebKitDownload* download) {
    if (!transfer.path.empty()) {
        return display_name(transfer.path);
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
        const auto name = tab::clean_download_name(suggested != nullptr ? suggested : "");
        const auto directory = downloads_directory();
        // The Downloads directory may not exist yet on a fresh account.
        if (g_mkdir_with_parents(directory.c_str(), 0755) != 0) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("Download of {} failed: cannot create {}", name, directory.string()));
            transfer->failed = true;
            notify_failed(*shared, name);
            webkit_download_cancel(download);
            return TRUE;
        }
        auto created = tab::create_unique_file(directory, name);
        if (!created) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("Download of {} failed: cannot create a file in {}: {}", name,
                                      directory.string(), created.error()));
            transfer->failed = true;
            notify_failed(*shared, name);
            webkit_download_cancel(download);
            return TRUE;
        }
        transfer->path = *created;
        // The empty file was made exclusively just now and holds the name; the engine writes the
        // download over it.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, file_uri(*created).c_str());
        return TRUE;
    });
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    guard_callback("A failed download", [&] {
        auto* transfer = transfer_of(download);
        if (transfer == nullptr || transfer->refused || transfer->failed) {
            return;
        }
        transfer->failed = true;
        const auto name = failed_name(*transfer, download);
        // Nothing of a failed download stays: the file was made for it and holds only part.
        if (!transfer->path.empty() && ::unlink(transfer->path.c_str()) != 0 && errno != ENOENT) {
            logging::warn(logging::Target::Desktop, fmt::format("Cannot remove the partial download {}: {}",
                                                                transfer->path.string(), g_strerror(errno)));
        }
        logging::warn(
            logging::Target::Desktop,
            fmt::format("Download of {} failed: {}", name,
                        error != nullptr && error->message != nullptr ? error->message : "unknown"));
        if (auto shared = transfer->shared.lock()) {
            notify_failed(*shared, name);
        }
    });
}

// A connection that closes early can end a download as if it were complete: the length the
// server announced tells.
bool cut_short(WebKitDownload* download) {
    auto* response = webkit_download_get_response(download);
    const auto expected = response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
    return expected > 0 && webkit_download_get_received_data_length(download) < expected;
}

void on_finished(WebKitDownload* download, gpointer) {
    guard_callback("A finished download", [&] {
        auto* transfer = transfer_of(download);
        if (transfer == nullptr || transfer->refused || transfer->failed || transfer->path.empty()) {
            return;
        }
        if (cut_short(download)) {
            GErrorPtr error(g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED,
                                                "the connection ended before the whole file arrived"));
            on_failed(download, error.get(), nullptr);
            return;
        }
        logging::info(logging::Target::Desktop, fmt::format("Downloaded {}", transfer->path.string()));
        if (auto shared = transfer->shared.lock()) {
            notify_finished(*shared, transfer->path);
        }
    });
}

std::string referer_of(WebKitURIRequest* request) {
    auto* headers = request != nullptr ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referer = headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    return referer != nullptr ? referer : "";
}

} // namespace

Downloads::Downloads(WebKitWebContext* context, std::string front_end_url,
                     std::shared_ptr<services::DesktopNotifier> notifier)
    : m_shared(std::make_shared<Shared>(Shared{origin_of(front_end_url), std::move(notifier)})),
      m_signal(context, g_signal_connect(context, "download-started", G_CALLBACK(on_started), this)) {}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    guard_callback("A download", [&] {
        auto& downloads = *static_cast<Downloads*>(self);
        auto* request = webkit_download_get_request(download);
        const char* raw_uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        auto* transfer =
            new Transfer{downloads.m_shared, raw_uri != nullptr ? raw_uri : "", {}, false, false};
        g_object_set_data_full(G_OBJECT(download), kTransferKey, transfer,
                               [](gpointer data) { delete static_cast<Transfer*>(data); });
        // The transfer lives as long as the download, and these handlers with it.
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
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
            webkit_download_cancel(download);
        }
    });
}

} // namespace tessalune::shell
