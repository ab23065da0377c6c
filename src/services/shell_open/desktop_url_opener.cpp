#include "services/shell_open/desktop_url_opener.hpp"

#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/url.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace tessalune::services {

namespace {

using tessalune::GErrorPtr;
using tessalune::GObjectPtr;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kOpenUri = "org.freedesktop.portal.OpenURI";

struct Launch {
    std::string url;
    UrlOpener::DoneFn done;
    GObjectPtr<GDBusConnection> connection;

    Launch(std::string target, UrlOpener::DoneFn answer) : url(std::move(target)), done(std::move(answer)) {}
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;
    // A launch dropped on the way still answers.
    ~Launch() { finish(std::string("the launch was abandoned")); }

    void finish(std::optional<std::string> error) {
        if (done) {
            auto fn = std::exchange(done, nullptr);
            fn(std::move(error));
        }
    }
};

void log_failure(std::string_view where, const std::exception& error) {
    logging::warn(logging::Target::Desktop, fmt::format("{}: {}", where, error.what()));
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    try {
        GError* raw_error = nullptr;
        const gboolean ok = g_app_info_launch_default_for_uri_finish(result, &raw_error);
        GErrorPtr error(raw_error);
        launch->finish(ok ? std::nullopt : std::optional<std::string>(error ? error->message : "no handler"));
    } catch (const std::exception& error) {
        log_failure("link launch", error);
    }
}

void launch_with_gio(std::unique_ptr<Launch> launch) {
    GObjectPtr<GAppLaunchContext> context;
    if (GdkDisplay* display = gdk_display_get_default()) {
        context.reset(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
    }
    const std::string url = launch->url;
    g_app_info_launch_default_for_uri_async(url.c_str(), context.get(), nullptr, on_launched,
                                            launch.release());
}

void on_portal_open(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    try {
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (reply == nullptr) {
            // No portal running, or one without OpenURI: GIO finds the handler itself.
            launch_with_gio(std::move(launch));
            return;
        }
        g_variant_unref(reply);
        launch->finish(std::nullopt);
    } catch (const std::exception& error) {
        log_failure("link launch", error);
    }
}

void on_opener_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    try {
        GError* raw_error = nullptr;
        launch->connection.reset(g_bus_get_finish(result, &raw_error));
        GErrorPtr error(raw_error);
        if (!launch->connection) {
            launch_with_gio(std::move(launch));
            return;
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        auto* connection = launch->connection.get();
        const std::string url = launch->url;
        // Not started for us: only a portal the desktop already runs is used.
        g_dbus_connection_call(connection, kPortalName, kPortalPath, kOpenUri, "OpenURI",
                               g_variant_new("(ssa{sv})", "", url.c_str(), &options), G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_portal_open,
                               launch.release());
    } catch (const std::exception& error) {
        log_failure("link launch", error);
    }
}

} // namespace

void DesktopUrlOpener::open(std::string url, DoneFn done) {
    auto launch = std::make_unique<Launch>(std::move(url), std::move(done));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_opener_bus, launch.release());
}

void open_in_browser(const std::string& url) {
    const auto origin = origin_of(url);
    auto checked = check_open_url(url);
    if (!checked) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("Not opening a link of {} in the browser: {}",
                                  origin.empty() ? std::string("unknown origin") : origin, checked.error()));
        return;
    }
    // The scheme and origin only: the link itself may carry tokens.
    logging::info(logging::Target::Desktop,
                  fmt::format("Opening a {} link in the browser{}", url_scheme(*checked),
                              origin.empty() ? std::string() : " (" + origin + ")"));
    DesktopUrlOpener().open(std::move(*checked), [origin](std::optional<std::string> error) {
        if (error) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("Cannot open a link of {} in the browser: {}", origin, *error));
        }
    });
}

} // namespace tessalune::services
