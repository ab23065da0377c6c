// A system tray as a panel presents it on the session bus: it owns
// org.kde.StatusNotifierWatcher, reports a registered host, and accepts item registrations.
// Prints "owned" once the name is its own, then "item <sender> <path>" for every item that
// registers. Usage: tray_watcher. Runs until it is killed; its name goes with it.

#include "peer_common.h"

#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static GPtrArray* items;

static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                    const gchar* interface, const gchar* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer user_data) {
    (void)path;
    (void)user_data;
    if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = NULL;
        g_variant_get(parameters, "(&s)", &service);
        // Registration by object path pairs the path with the caller's unique name.
        gchar* item = service[0] == '/' ? g_strconcat(sender, service, NULL) : g_strdup(service);
        g_ptr_array_add(items, item);
        printf("item %s %s\n", sender, service);
        fflush(stdout);
        g_dbus_connection_emit_signal(connection, NULL, "/StatusNotifierWatcher", interface,
                                      "StatusNotifierItemRegistered", g_variant_new("(s)", item), NULL);
    }
    g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant* on_get(GDBusConnection* connection, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* property, GError** error, gpointer user_data) {
    (void)connection;
    (void)sender;
    (void)path;
    (void)interface;
    (void)error;
    (void)user_data;
    if (strcmp(property, "IsStatusNotifierHostRegistered") == 0) {
        return g_variant_new_boolean(TRUE);
    }
    if (strcmp(property, "ProtocolVersion") == 0) {
        return g_variant_new_int32(0);
    }
    return g_variant_new_strv((const gchar* const*)items->pdata, (gssize)items->len);
}

int main(void) {
    items = g_ptr_array_new_with_free_func(g_free);
    GDBusConnection* connection = peer_connect();
    static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};
    peer_export(connection, "/StatusNotifierWatcher", TESSALUNE_INTERFACE_XML, &vtable);
    peer_own_and_run(connection, "org.kde.StatusNotifierWatcher");
    return 0;
}
