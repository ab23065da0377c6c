#pragma once

// Helpers for tests whose D-Bus peers share this thread's main context with the code under
// test, on the private session bus that the test's wrapper started.

#include "../../support/bus_peer.hpp" // iterate_until, shared with the other D-Bus tests

#include <chrono>
#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>

namespace tessalune::testing {

// A connection of the peer's own to the session bus, apart from the process's shared one, so
// that closing it makes the peer's names vanish as when a real service quits. Null (and a
// test failure) when there is no session bus.
inline GDBusConnection* connect_peer_to_session_bus() {
    GError* error = nullptr;
    auto* connection = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        ADD_FAILURE() << "no session bus: " << (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
    }
    return connection;
}

} // namespace tessalune::testing
