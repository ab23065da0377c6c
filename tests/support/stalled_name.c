// A peer that hangs: it owns a well-known name on the session bus and never answers a method
// call sent to it, so a caller's request stays in flight until the caller gives up. Prints
// "owned" once the name is its own, then "call <interface>.<member>" for every call it
// swallows. Usage: stalled_name BUS_NAME. Runs until it is killed.

#include <gio/gio.h>
#include <stdio.h>

static GDBusMessage* swallow_calls(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                   gpointer user_data) {
    (void)connection;
    (void)user_data;
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return message;
    }
    const char* interface = g_dbus_message_get_interface(message);
    printf("call %s.%s\n", interface != NULL ? interface : "", g_dbus_message_get_member(message));
    fflush(stdout);
    g_object_unref(message);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: stalled_name BUS_NAME\n");
        return 2;
    }
    GError* error = NULL;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (connection == NULL) {
        fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(connection, swallow_calls, NULL, NULL);
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; the answer 1 is "primary owner".
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", argv[1], 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (reply == NULL) {
        fprintf(stderr, "RequestName failed: %s\n", error->message);
        return 1;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1) {
        fprintf(stderr, "%s is owned by another peer\n", argv[1]);
        return 1;
    }
    printf("owned\n");
    fflush(stdout);
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(loop);
    return 0;
}
