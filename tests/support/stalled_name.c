// A peer that hangs: it owns a well-known name on the session bus and never answers a method
// call sent to it, so a caller's request stays in flight until the caller gives up. Prints
// "owned" once the name is its own, then "call <interface>.<member>" for every call it
// swallows. Usage: stalled_name BUS_NAME. Runs until it is killed.

#include "peer_common.h"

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
    GDBusConnection* connection = peer_connect();
    g_dbus_connection_add_filter(connection, swallow_calls, NULL, NULL);
    peer_own_and_run(connection, argv[1]);
    return 0;
}
