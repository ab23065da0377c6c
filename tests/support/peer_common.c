/*
 * Takes a peer program from connecting to running: connect first, then export an object or add a
 * filter, and own the name last. A step that fails prints its reason to standard error and ends
 * the process with status 1, so callers check no results. The name comes last because
 * peer_own_and_run stays in the main loop, and because a test that has read "owned" may call the
 * peer at once.
 */
#include "peer_common.h"

#include <stdio.h>
#include <stdlib.h>

static void fail(const char* what, GError* error) {
    fprintf(stderr, "%s: %s\n", what, error != NULL ? error->message : "no reason given");
    exit(1);
}

GDBusConnection* peer_connect(void) {
    GError* error = NULL;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
    if (connection == NULL) {
        fail("no session bus", error);
    }
    return connection;
}

void peer_export(GDBusConnection* connection, const char* path, const char* interface_file,
                 const GDBusInterfaceVTable* vtable) {
    GError* error = NULL;
    gchar* introspection = NULL;
    if (!g_file_get_contents(interface_file, &introspection, NULL, &error)) {
        fail("cannot read the interface", error);
    }
    // The node stays for the life of the process, as the exported object does.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
    g_free(introspection);
    if (node == NULL) {
        fail("bad interface", error);
    }
    // Calls to the object are dispatched by the main loop, so none is answered before
    // peer_own_and_run starts it. An id of 0 means that registration failed.
    if (g_dbus_connection_register_object(connection, path, node->interfaces[0], vtable, NULL, NULL,
                                          &error) == 0) {
        fail("cannot export the object", error);
    }
}

void peer_own_and_run(GDBusConnection* connection, const char* name) {
    GError* error = NULL;
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; the answer 1 is "primary owner".
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
    if (reply == NULL) {
        fail("RequestName failed", error);
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1) {
        fprintf(stderr, "%s is owned by another peer\n", name);
        exit(1);
    }
    printf("owned\n");
    // Standard output to a pipe is buffered in full, so without the flush "owned" would stay in
    // the buffer while the loop runs.
    fflush(stdout);
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    g_main_loop_run(loop);
}
