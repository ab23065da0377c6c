#pragma once

// Helpers for tests whose D-Bus peers share this thread's main context with the code under
// test, on the private session bus that the test's wrapper started.

#include <chrono>
#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>

namespace tessalune::testing {

// Runs this thread's main context until the condition holds or the deadline passes.
template <class Predicate>
bool iterate_until(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const guint wake = g_timeout_add(
        10, [](gpointer) { return gboolean{G_SOURCE_CONTINUE}; }, nullptr);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done() && std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(wake);
    return done();
}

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
