#pragma once

// Test peers on the private session bus that a wrapper (dbus-run-session, with_display.sh)
// starts: each owns a well-known name on a connection of its own and serves one interface.

#include <chrono>
#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>

namespace tessalune::testing {

class BusPeer {
public:
    BusPeer(const char* name, const char* path, const char* introspection,
            GDBusInterfaceMethodCallFunc on_call) {
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (m_connection == nullptr) {
            ADD_FAILURE() << "no session bus: " << error->message;
            g_error_free(error);
            return;
        }
        m_node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        m_registration = g_dbus_connection_register_object(m_connection, path, m_node->interfaces[0], &vtable,
                                                           this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 4U /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << "RequestName failed: " << error->message;
            g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        EXPECT_EQ(result, 1U) << "the peer does not own " << name;
    }

    virtual ~BusPeer() {
        if (m_connection != nullptr) {
            g_dbus_connection_unregister_object(m_connection, m_registration);
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        if (m_node != nullptr) {
            g_dbus_node_info_unref(m_node);
        }
    }

    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

protected:
    GDBusConnection* m_connection = nullptr;

private:
    GDBusNodeInfo* m_node = nullptr;
    guint m_registration = 0;
};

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

} // namespace tessalune::testing
