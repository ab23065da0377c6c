/*
 * Asks the desktop portal over the session bus to turn start at login on or off, and reduces its
 * response to one answer. The request is a heap object that passes through GLib's callback:
 * request_autostart allocates it, the bus callback takes ownership, and call_portal consumes it. A
 * missing bus, an unreachable portal and a refusal all come back as text through that same answer.
 */
#include "services/autostart/background_portal.hpp"

#include "support/callback_guard.hpp"
#include "support/gobject_ptr.hpp"
#include "support/portal_request.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>
#include <utility>

namespace tessalune::services {

namespace {

constexpr const char* kBackground = "org.freedesktop.portal.Background";
constexpr const char* kReason = "Start Tessalune when you log in, to receive messages";

// Holds all that is needed once request_autostart has returned. The command line is a copy, so the
// BackgroundPortal itself need not outlive the call.
struct BackgroundRequest {
    bool enable = false;
    std::vector<std::string> command_line;
    AutostartPortal::Answer answer;
};

// The Response: 0 with the results, 1 when the user said no, 2 when the request ended
// otherwise.
std::expected<bool, std::string> read_answer(portal::Answer answer) {
    if (!answer) {
        return std::unexpected(fmt::format("no desktop portal: {}", answer.error().message));
    }
    if (answer->code != 0) {
        return std::unexpected(
            std::string(answer->code == 1 ? "the request was refused" : "the request ended"));
    }
    gboolean granted = FALSE;
    // The lookup fails when the key is absent or not a boolean, which keeps a missing result apart
    // from a grant of false.
    if (!g_variant_lookup(answer->results.get(), "autostart", "b", &granted)) {
        return std::unexpected(std::string("the portal did not say"));
    }
    return granted == TRUE;
}

void call_portal(GDBusConnection* bus, BackgroundRequest request) {
    // The same token goes into the options and to Request::start, because the portal builds the
    // request's object path from it.
    const auto token = portal::unique_token("autostart");
    GVariantBuilder command;
    // The explicit type lets an empty command line still form a valid array.
    g_variant_builder_init(&command, G_VARIANT_TYPE("as"));
    for (const auto& part : request.command_line) {
        g_variant_builder_add(&command, "s", part.c_str());
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(kReason));
    g_variant_builder_add(&options, "{sv}", "autostart", g_variant_new_boolean(request.enable));
    g_variant_builder_add(&options, "{sv}", "commandline", g_variant_builder_end(&command));
    g_variant_builder_add(&options, "{sv}", "dbus-activatable", g_variant_new_boolean(FALSE));
    // g_variant_new ends the options builder it is given, so the builder needs no clearing and
    // must not be used again.
    portal::Request::start(bus, kBackground, "RequestBackground", g_variant_new("(sa{sv})", "", &options),
                           token, [answer = std::move(request.answer)](portal::Answer outcome) mutable {
                               answer(read_answer(std::move(outcome)));
                           });
}

void on_background_portal_bus(GObject*, GAsyncResult* result, gpointer data) {
    // Takes ownership before anything can fail, so the request is freed on every path.
    const std::unique_ptr<BackgroundRequest> request(static_cast<BackgroundRequest*>(data));
    guard_callback("Reaching the background portal", [&] {
        GError* raw_error = nullptr;
        const auto connection = adopt(g_bus_get_finish(result, &raw_error));
        const GErrorPtr error(raw_error);
        if (!connection) {
            request->answer(
                std::unexpected(fmt::format("no session bus: {}", error ? error->message : "unknown")));
            return;
        }
        call_portal(connection.get(), std::move(*request));
    });
}

} // namespace

BackgroundPortal::BackgroundPortal(std::vector<std::string> command_line)
    : m_command_line(std::move(command_line)) {}

void BackgroundPortal::request_autostart(bool enable, Answer answer) {
    // Returns at once; GLib runs the callback later in the caller's main context, and the callback
    // deletes the request allocated here.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_background_portal_bus,
              new BackgroundRequest{enable, m_command_line, std::move(answer)});
}

} // namespace tessalune::services
