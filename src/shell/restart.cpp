// Restarting: a fresh copy of the installed program with the original arguments, started once
// this copy has let go of its name on the session bus, so that the new copy becomes the running
// instance instead of handing its command line back to this one.
#include "shell/application.hpp"
#include "support/callback_guard.hpp"
#include "support/dbus_call.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <memory>
#include <vector>

namespace tessalune::shell {

namespace {

// Takes the bus name back after a restart that could not start the new copy, so this copy stays
// the running instance that later launches hand their command lines to.
void reclaim_bus_name(Application& app) {
    GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(app.gtk_application()));
    if (connection == nullptr) {
        return;
    }
    // The flags the application asked with at start: no queueing behind another owner.
    constexpr guint32 kDoNotQueue = 4;
    g_dbus_connection_call(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", app.context().config->application_id.c_str(), kDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            guard_callback("Taking the bus name back", [&] {
                if (const auto reply = finish_dbus_call(source, result); !reply) {
                    logging::warn(
                        logging::Target::Desktop,
                        fmt::format("restart: could not take the bus name back: {}", reply.error()->message));
                }
            });
        },
        nullptr);
}

// Starts the new copy once the bus name is free (or could not be released: starting it anyway
// beats not restarting at all), then ends this one. When the new copy cannot start, this one
// keeps running: ending it would leave the user with no program at all.
void start_new_copy(const std::weak_ptr<Application>& weak, bool name_released) {
    const auto app = weak.lock();
    if (!app) {
        return;
    }
    const auto& arguments = app->launch_arguments();
    // The installed program as it is now: after an update that is the new version.
    const auto executable = app->executable().string();
    std::vector<char*> argv{const_cast<char*>(executable.c_str())};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    if (arguments.empty()) {
        argv.push_back(const_cast<char*>("tessalune-desktop"));
    }
    argv.push_back(nullptr);
    GError* raw_error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr, nullptr,
                       &raw_error)) {
        GErrorPtr error(raw_error);
        logging::warn(logging::Target::Desktop,
                      fmt::format("restart: could not start a new copy: {}; this copy keeps running",
                                  error ? error->message : "unknown"));
        if (name_released) {
            reclaim_bus_name(*app);
        }
        return;
    }
    app->exit(0);
}

void on_name_released(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Application>> weak(static_cast<std::weak_ptr<Application>*>(data));
    guard_callback("Restarting", [&] {
        const auto reply = finish_dbus_call(source, result);
        if (!reply) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("restart: could not release the bus name: {}", reply.error()->message));
        }
        start_new_copy(*weak, reply.has_value());
    });
}

} // namespace

void Application::restart() {
    // What can be known before letting go of the bus name is checked first.
    const auto executable = this->executable();
    if (g_access(executable.c_str(), X_OK) != 0) {
        logging::warn(logging::Target::Desktop,
                      fmt::format("restart: could not start a new copy: {} is not an executable file "
                                  "({}); this copy keeps running",
                                  executable.string(), os_error_text(errno)));
        return;
    }
    GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(m_gtk_app));
    if (connection == nullptr) {
        start_new_copy(weak(), false);
        return;
    }
    g_dbus_connection_call(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", m_context.config->application_id.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_name_released, new std::weak_ptr<Application>(weak()));
}

} // namespace tessalune::shell
