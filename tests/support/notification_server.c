// The desktop notification server of every test that needs one: it owns
// org.freedesktop.Notifications on the session bus, serves the interface from the XML the
// program's notifier is written against, reports every call on standard output and takes orders
// on standard input, so that a test can press a notification's button or dismiss it as a user
// would.
//
// Usage: notification_server [CAPABILITY...]
// GetCapabilities answers with the capabilities given ("actions body" when none are); a server
// like KDE's or SwayNC's adds "inline-reply", one without buttons leaves out "actions". Runs until
// it is killed or its standard input ends.
//
// Standard output, a line each:
//   owned                       the name is the server's
//   notify ID PARAMETERS        a Notify, answered with ID; PARAMETERS are the call's arguments
//                               in GVariant text form, of type (susssasa{sv}i)
//   refused PARAMETERS          a Notify refused with ExcessNotificationGeneration
//   close ID                    a CloseNotification
//   ok                          the last order is carried out (its signal is on the wire)
// Standard input, a line each:
//   capabilities [NAME...]      what GetCapabilities answers from now on
//   refuse on|off               whether Notify is refused from now on, as under a flood
//   action ID KEY               ActionInvoked(ID, KEY), as a click ("default": on the notification)
//   closed ID REASON            NotificationClosed(ID, REASON): 1 expired, 2 dismissed by the user
//   reply ID TEXT...            NotificationReplied(ID, TEXT), as a server with "inline-reply" sends
//                               what the user typed into the field of the "inline-reply" action
// A signal about a notification goes to the connection that raised it, as servers send it; a
// signal about an id the server never gave goes to everyone.

#include "peer_common.h"

#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PATH "/org/freedesktop/Notifications"
#define INTERFACE "org.freedesktop.Notifications"

static GDBusConnection* connection;
static gchar** capabilities;
static gboolean refusing;
static guint32 last_id;
// The unique name that raised each notification, by id.
static GHashTable* senders;

static void report(const char* what, guint32 id, GVariant* parameters) {
    gchar* text = g_variant_print(parameters, TRUE);
    if (id != 0) {
        printf("%s %u %s\n", what, id, text);
    } else {
        printf("%s %s\n", what, text);
    }
    fflush(stdout);
    g_free(text);
}

static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer user_data) {
    (void)bus;
    (void)path;
    (void)interface;
    (void)user_data;
    if (strcmp(method, "Notify") == 0 && refusing) {
        report("refused", 0, parameters);
        // As a server does under a flood, with the error name the notification protocol defines.
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.Notifications.Error.ExcessNotificationGeneration",
            "Too many notifications");
    } else if (strcmp(method, "Notify") == 0) {
        guint32 replaces = 0;
        g_variant_get_child(parameters, 1, "u", &replaces);
        // A replaced notification keeps its id, as servers do.
        const guint32 id = replaces != 0 ? replaces : ++last_id;
        g_hash_table_insert(senders, GUINT_TO_POINTER(id), g_strdup(sender));
        report("notify", id, parameters);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (strcmp(method, "CloseNotification") == 0) {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        printf("close %u\n", id);
        fflush(stdout);
        g_dbus_method_invocation_return_value(invocation, NULL);
    } else if (strcmp(method, "GetCapabilities") == 0) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(^as)", (const gchar* const*)capabilities));
    } else {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "peer", "test", "1", "1.2"));
    }
}

static void emit(guint32 id, const char* signal, GVariant* parameters) {
    const char* destination = g_hash_table_lookup(senders, GUINT_TO_POINTER(id));
    g_dbus_connection_emit_signal(connection, destination, PATH, INTERFACE, signal, parameters, NULL);
    g_dbus_connection_flush_sync(connection, NULL, NULL);
}

// Carries out one order; false for one it does not know.
static gboolean obey(gchar** words) {
    const guint count = g_strv_length(words);
    if (count >= 1 && strcmp(words[0], "capabilities") == 0) {
        g_strfreev(capabilities);
        capabilities = g_strdupv(words + 1);
    } else if (count == 2 && strcmp(words[0], "refuse") == 0) {
        refusing = strcmp(words[1], "on") == 0;
    } else if (count == 3 && strcmp(words[0], "action") == 0) {
        const guint32 id = (guint32)g_ascii_strtoull(words[1], NULL, 10);
        emit(id, "ActionInvoked", g_variant_new("(us)", id, words[2]));
    } else if (count >= 3 && strcmp(words[0], "reply") == 0) {
        const guint32 id = (guint32)g_ascii_strtoull(words[1], NULL, 10);
        gchar* text = g_strjoinv(" ", words + 2);
        emit(id, "NotificationReplied", g_variant_new("(us)", id, text));
        g_free(text);
    } else if (count == 3 && strcmp(words[0], "closed") == 0) {
        const guint32 id = (guint32)g_ascii_strtoull(words[1], NULL, 10);
        emit(id, "NotificationClosed",
             g_variant_new("(uu)", id, (guint32)g_ascii_strtoull(words[2], NULL, 10)));
    } else {
        return FALSE;
    }
    return TRUE;
}

static gboolean on_order(GIOChannel* channel, GIOCondition condition, gpointer user_data) {
    (void)condition;
    (void)user_data;
    gchar* line = NULL;
    const GIOStatus status = g_io_channel_read_line(channel, &line, NULL, NULL, NULL);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        // The test that started the server is gone.
        exit(0);
    }
    if (line == NULL) {
        return G_SOURCE_CONTINUE;
    }
    g_strchomp(line);
    gchar** words = g_strsplit(line, " ", -1);
    if (!obey(words)) {
        fprintf(stderr, "notification_server: unknown order \"%s\"\n", line);
        exit(2);
    }
    printf("ok\n");
    fflush(stdout);
    g_strfreev(words);
    g_free(line);
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    static const gchar* const kDefaultCapabilities[] = {"actions", "body", NULL};
    capabilities = argc > 1 ? g_strdupv(argv + 1) : g_strdupv((gchar**)kDefaultCapabilities);
    senders = g_hash_table_new_full(g_direct_hash, g_direct_equal, NULL, g_free);
    connection = peer_connect();
    static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
    peer_export(connection, PATH, TESSALUNE_INTERFACE_XML, &vtable);
    GIOChannel* orders = g_io_channel_unix_new(0);
    g_io_add_watch(orders, G_IO_IN | G_IO_HUP | G_IO_ERR, on_order, NULL);
    peer_own_and_run(connection, INTERFACE);
    return 0;
}
