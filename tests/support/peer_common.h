// What every D-Bus test peer process does the same way: join the session bus that the test
// started, serve one interface, own one well-known name outright, and say so on standard output
// so that the test can wait for the line "owned".

#pragma once

#include <gio/gio.h>

// The session bus, or exits with a message.
GDBusConnection* peer_connect(void);

// Serves the only interface of the introspection XML at path, or exits with a message.
void peer_export(GDBusConnection* connection, const char* path, const char* introspection,
                 const GDBusInterfaceVTable* vtable);

// Owns name without queueing behind another owner, prints "owned", and runs the main loop until
// the process is killed. Exits with a message when the name is someone else's.
void peer_own_and_run(GDBusConnection* connection, const char* name);
