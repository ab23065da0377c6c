/*
 * Broadcasts one D-Bus signal holding the application's URI and a dictionary with the count and
 * whether to show it. Each call sends the full state and keeps nothing between calls.
 */
#include "shell/launcher_badge.hpp"

#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"

#include <fmt/format.h>
#include <string>

namespace tessalune::shell {

void send_launcher_count(GDBusConnection* connection, std::string_view desktop_id, std::uint32_t count) {
    if (connection == nullptr) {
        return;
    }
    const std::string app_uri = "application://" + std::string(desktop_id);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // Sent as a signed 64-bit value, which holds every 32-bit count unchanged.
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
    // A count of 3 gives 3 and true; 0 gives 0 and false, which hides the badge.
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    GError* raw_error = nullptr;
    // The null destination makes it a broadcast. The call takes over the floating parameters, so
    // nothing is freed here.
    if (!g_dbus_connection_emit_signal(connection, nullptr, kLauncherEntryPath, kLauncherEntryInterface,
                                       "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &properties),
                                       &raw_error)) {
        const GErrorPtr error(raw_error);
        logging::warn(logging::Target::Desktop, fmt::format("The launcher's unread count was not sent: {}",
                                                            error ? error->message : "unknown"));
    }
}

} // namespace tessalune::shell
