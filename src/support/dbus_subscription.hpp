#pragma once

#include "support/gobject_ptr.hpp"

#include <gio/gio.h>
#include <utility>

namespace tessalune {

// One signal subscription on a GDBus connection, ended when the handle goes out of scope. The
// handle keeps the connection alive, and unsubscribing lets GDBus release the subscription's
// user data, so a callback's state never outlives its owner's interest in it.
class DBusSubscription {
public:
    DBusSubscription() = default;
    // Takes over the subscription id that g_dbus_connection_signal_subscribe returned.
    DBusSubscription(GDBusConnection* connection, guint id) : m_connection(retain(connection)), m_id(id) {}
    DBusSubscription(DBusSubscription&& other) noexcept
        : m_connection(std::move(other.m_connection)), m_id(std::exchange(other.m_id, 0)) {}
    DBusSubscription& operator=(DBusSubscription&& other) noexcept {
        if (this != &other) {
            reset();
            m_connection = std::move(other.m_connection);
            m_id = std::exchange(other.m_id, 0);
        }
        return *this;
    }
    DBusSubscription(const DBusSubscription&) = delete;
    DBusSubscription& operator=(const DBusSubscription&) = delete;
    ~DBusSubscription() { reset(); }

    void reset() {
        if (m_connection && m_id != 0) {
            g_dbus_connection_signal_unsubscribe(m_connection.get(), m_id);
        }
        m_connection.reset();
        m_id = 0;
    }

    explicit operator bool() const { return m_id != 0; }

private:
    GObjectPtr<GDBusConnection> m_connection;
    guint m_id = 0;
};

} // namespace tessalune
