#include "services/autostart/background_portal.hpp"

#include "support/callback_guard.hpp"
#include "support/dbus_subscription.hpp"
#include "support/gobject_ptr.hpp"

#include <atomic>
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>
#include <utility>

namespace tessalune::services {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kBackground = "org.freedesktop.portal.Background";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kReason = "Start Tessalune when you log in, to receive messages";

// One request, alive until its answer: the callbacks hold it, and finishing drops the
// subscription that holds it too.
struct BackgroundRequest {
    bool enable = false;
    std::vector<std::string> command_line;
    AutostartPortal::Answer answer;
    GObjectPtr<GDBusConnection> connection;
    DBusSubscription response;
    std::string handle;

    void finish(std::expected<bool, std::string> outcome) {
        response.reset();
        if (auto done = std::exchange(answer, nullptr)) {
            done(std::move(outcome));
        }
    }
};

using RequestRef = std::shared_ptr<BackgroundRequest>;

gpointer hold(const RequestRef& request) {
    return new RequestRef(request);
}

void release(gpointer data) {
    delete static_cast<RequestRef*>(data);
}

RequestRef take(gpointer data) {
    RequestRef request = std::move(*static_cast<RequestRef*>(data));
    release(data);
    return request;
}

// The Response: 0 with the results, 1 when the user said no, 2 when the request ended
// otherwise.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    guard_callback("The background portal's answer", [&] {
        RequestRef request = *static_cast<RequestRef*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            return;
        }
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        gboolean granted = FALSE;
        const bool told = g_variant_lookup(results, "autostart", "b", &granted);
        g_variant_unref(results);
        if (code != 0) {
            request->finish(
                std::unexpected(std::string(code == 1 ? "the request was refused" : "the request ended")));
        } else if (!told) {
            request->finish(std::unexpected(std::string("the portal did not say")));
        } else {
            request->finish(granted == TRUE);
        }
    });
}

void subscribe(const RequestRef& request, const std::string& handle) {
    request->handle = handle;
    auto* bus = request->connection.get();
    request->response = DBusSubscription(
        bus,
        g_dbus_connection_signal_subscribe(bus, kPortalName, kRequest, "Response", handle.c_str(), nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_response, hold(request), release));
}

void on_requested(GObject* source, GAsyncResult* result, gpointer data) {
    guard_callback("Asking the background portal", [&] {
        RequestRef request = take(data);
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (reply == nullptr) {
            request->finish(
                std::unexpected(fmt::format("no desktop portal: {}", error ? error->message : "no answer")));
            return;
        }
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // Portals before version 0.9 choose the handle themselves: follow the one they name.
        if (request->handle != handle) {
            subscribe(request, handle);
        }
        g_variant_unref(reply);
    });
}

void call_portal(const RequestRef& request) {
    auto* bus = request->connection.get();
    static std::atomic<unsigned> next_token{0};
    const auto token = fmt::format("tessalune_autostart{}", next_token++);
    // The handle the portal will use: the sender's unique name without ':' and with '.' as
    // '_', and the token. Subscribed before the call, so the answer cannot slip past.
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
    for (char& c : sender) {
        c = c == '.' ? '_' : c;
    }
    subscribe(request, fmt::format("{}/request/{}/{}", kPortalPath, sender, token));

    GVariantBuilder command;
    g_variant_builder_init(&command, G_VARIANT_TYPE("as"));
    for (const auto& part : request->command_line) {
        g_variant_builder_add(&command, "s", part.c_str());
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(kReason));
    g_variant_builder_add(&options, "{sv}", "autostart", g_variant_new_boolean(request->enable));
    g_variant_builder_add(&options, "{sv}", "commandline", g_variant_builder_end(&command));
    g_variant_builder_add(&options, "{sv}", "dbus-activatable", g_variant_new_boolean(FALSE));
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kBackground, "RequestBackground",
                           g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_requested, hold(request));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    guard_callback("Reaching the background portal", [&] {
        RequestRef request = take(data);
        GError* raw_error = nullptr;
        request->connection = adopt(g_bus_get_finish(result, &raw_error));
        GErrorPtr error(raw_error);
        if (!request->connection) {
            request->finish(
                std::unexpected(fmt::format("no session bus: {}", error ? error->message : "unknown")));
            return;
        }
        call_portal(request);
    });
}

} // namespace

BackgroundPortal::BackgroundPortal(std::vector<std::string> command_line)
    : m_command_line(std::move(command_line)) {}

void BackgroundPortal::request_autostart(bool enable, Answer answer) {
    auto request = std::make_shared<BackgroundRequest>();
    request->enable = enable;
    request->command_line = m_command_line;
    request->answer = std::move(answer);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, hold(request));
}

} // namespace tessalune::services
