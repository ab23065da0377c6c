/*
 * Opens links in the user's default application, trying the desktop portal first and GIO second.
 * Each attempt is a chain of asynchronous steps: get the session bus, call the portal, and fall
 * back to GIO if either fails. A single heap-allocated Launch travels along the chain as the
 * callbacks' user data, and each callback takes ownership before doing anything else.
 * open_in_browser puts a check of the link in front of this and logs the outcome.
 */
#include "services/shell_open/desktop_url_opener.hpp"

#include "runtime/answer_once.hpp"
#include "support/callback_guard.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/portal_request.hpp"
#include "support/url.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>

namespace tessalune::services {

namespace {

constexpr const char* kOpenUriInterface = "org.freedesktop.portal.OpenURI";

// Owned by exactly one step at a time: release() hands it to the pending GLib call, and that
// call's callback wraps it in a unique_ptr again.
struct Launch {
    std::string url;
    // A launch dropped on the way (its callback's body threw) still answers.
    AnswerOnce<std::optional<std::string>> done;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    GError* raw_error = nullptr;
    const gboolean ok = g_app_info_launch_default_for_uri_finish(result, &raw_error);
    const GErrorPtr error(raw_error);
    guard_callback("A link launch", [&] {
        // An empty optional means success; otherwise it holds GIO's message, or "no handler" if
        // GIO gave none.
        launch->done(ok ? std::nullopt : std::optional<std::string>(error ? error->message : "no handler"));
    });
}

void launch_with_gio(std::unique_ptr<Launch> launch) {
    GObjectPtr<GAppLaunchContext> context;
    // Without a display the context stays null, and GIO launches without one.
    if (GdkDisplay* display = gdk_display_get_default()) {
        context.reset(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
    }
    // Copied because the call below also releases the launch, and arguments have no fixed order of
    // evaluation: reading the link through the pointer there could come after it was emptied.
    const std::string url = launch->url;
    g_app_info_launch_default_for_uri_async(url.c_str(), context.get(), nullptr, on_launched,
                                            launch.release());
}

void on_portal_open(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    GError* raw_error = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    const GErrorPtr error(raw_error);
    guard_callback("A link launch through the desktop portal", [&] {
        if (!reply) {
            // No portal running, or one without OpenURI, or one that failed: GIO finds the
            // handler itself. Only the origin: the link may carry tokens.
            const auto origin = origin_of(launch->url);
            logging::info(logging::Target::Desktop,
                          fmt::format("The desktop portal did not open a {} link{} ({}); asking GIO",
                                      url_scheme(launch->url), origin.empty() ? "" : " of " + origin,
                                      error ? error->message : "no answer"));
            launch_with_gio(std::move(launch));
            return;
        }
        // Success here means the portal accepted the request; what the user does with it
        // afterwards is not awaited.
        launch->done(std::nullopt);
    });
}

void on_opener_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    GError* raw_error = nullptr;
    const auto connection = adopt(g_bus_get_finish(result, &raw_error));
    const GErrorPtr error(raw_error);
    guard_callback("Reaching the session bus for a link launch", [&] {
        if (!connection) {
            // Having no session bus rules out only the portal, so the link still goes to GIO.
            launch_with_gio(std::move(launch));
            return;
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        const std::string url = launch->url;
        // Not started for us: only a portal the desktop already runs is used.
        g_dbus_connection_call(connection.get(), portal::kPortalName, portal::kPortalPath, kOpenUriInterface,
                               "OpenURI", g_variant_new("(ssa{sv})", "", url.c_str(), &options),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                               on_portal_open, launch.release());
    });
}

} // namespace

void DesktopUrlOpener::open(std::string url, DoneFn done) {
    // Wrapping the caller's function here covers the whole chain: a launch destroyed before any
    // step answered reports "the launch was abandoned".
    auto launch = std::make_unique<Launch>(Launch{
        std::move(url), AnswerOnce<std::optional<std::string>>(std::move(done), "the launch was abandoned")});
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_opener_bus, launch.release());
}

void open_in_browser(const std::string& url) {
    const auto origin = origin_of(url);
    // From here on the checked form of the link is used, not the caller's text; a refused link
    // never reaches the opener.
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
    // The temporary opener may die at the end of this statement, since the pending launch lives in
    // its own Launch object. The callback captures the origin by value because it outlasts this
    // function.
    DesktopUrlOpener().open(std::move(*checked), [origin](std::optional<std::string> error) {
        if (error) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("Cannot open a link of {} in the browser: {}", origin, *error));
        }
    });
}

} // namespace tessalune::services
