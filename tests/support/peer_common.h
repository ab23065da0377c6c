// What every D-Bus test peer process does the same way: join the session bus that the test
// started, serve one interface, own one well-known name outright, and say so on standard output
// so that the test can wait for the line "owned". The interface comes from the XML file in the
// source tree that the program's own code speaks, which the build names in TESSALUNE_INTERFACE_XML.

#pragma once

#include <gio/gio.h>

// The session bus, or exits with a message.
GDBusConnection* peer_connect(void);

// Serves the only interface of the interface XML file at path, or exits with a message.
void peer_export(GDBusConnection* connection, const char* path, const char* interface_file,
                 const GDBusInterfaceVTable* vtable);

// Owns name without queueing behind another owner, prints "owned", and runs the main loop until
// the process is killed. Exits with a message when the name is someone else's.
void peer_own_and_run(GDBusConnection* connection, const char* name);
