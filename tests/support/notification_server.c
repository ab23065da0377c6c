// A desktop notification server on the session bus: it owns org.freedesktop.Notifications,
// answers every Notify with a new id, and reports what it was asked. Prints "owned" once the
// name is its own, then "notify <replaces_id> <id> <summary>" for every Notify and
// "close <id>" for every CloseNotification. Usage: notification_server. Runs until it is killed.

#include "peer_common.h"

#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static const char* const kIntrospection =
    "<node>"
    "  <interface name='org.freedesktop.Notifications'>"
    "    <method name='Notify'>"
    "      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "    </method>"
    "    <method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "    <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "    <method name='GetServerInformation'>"
    "      <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "      <arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "    </method>"
    "    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "  </interface>"
    "</node>";

static guint32 next_id = 100;

static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                    const gchar* interface, const gchar* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer user_data) {
    (void)sender;
    (void)user_data;
    if (strcmp(method, "Notify") == 0) {
        guint32 replaces = 0;
        const gchar* summary = NULL;
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", NULL, &replaces, NULL, &summary, NULL, NULL, NULL,
                      NULL);
        // A replaced notification keeps its id, as servers do.
        const guint32 id = replaces != 0 ? replaces : ++next_id;
        printf("notify %u %u %s\n", replaces, id, summary);
        fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (strcmp(method, "CloseNotification") == 0) {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        printf("close %u\n", id);
        fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, NULL);
        // 3: closed by a call to CloseNotification.
        g_dbus_connection_emit_signal(connection, NULL, path, interface, "NotificationClosed",
                                      g_variant_new("(uu)", id, 3u), NULL);
    } else if (strcmp(method, "GetCapabilities") == 0) {
        const gchar* capabilities[] = {"actions", "body", NULL};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "peer", "test", "1", "1.2"));
    }
}

int main(void) {
    GDBusConnection* connection = peer_connect();
    static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
    peer_export(connection, "/org/freedesktop/Notifications", kIntrospection, &vtable);
    peer_own_and_run(connection, "org.freedesktop.Notifications");
    return 0;
}
