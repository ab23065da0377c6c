#pragma once

// D-Bus peers written by tests, on the private session bus that the test's wrapper
// (dbus-run-session, with_display.sh) starts. Each peer has a connection of its own, apart from
// the process's shared one, so that closing it makes its names vanish as when a real service
// quits. Two kinds share that start:
// - BusPeer answers on this thread's main context, which the test iterates (iterate_until) while
//   the code under test runs on the same context;
// - DBusTestPeer answers on a thread and main loop of its own, for code under test that blocks
//   the test's thread while it waits for the peer.
// Both serve interfaces from the XML files kept next to the code that speaks them (interface_xml),
// so a peer offers exactly what the program's side is written against.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessalune::testing {

// The description of a D-Bus interface as the source tree keeps it (src/<relative>, for example
// "services/notification/dbus/org.freedesktop.Notifications.xml"): the file the program embeds
// for an interface it exports, or the one beside the code that calls it.
inline std::string interface_xml(const std::string& relative) {
    const std::string path = std::string(TESSALUNE_SOURCE_DIR) + "/src/" + relative;
    gchar* text = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, &error)) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot read the interface " + path + ": " + message);
    }
    std::string xml(text);
    g_free(text);
    return xml;
}

// A connection of the peer's own to the bus at address; null with *error set on failure.
inline GDBusConnection* connect_to_bus(const char* address, GError** error) {
    if (address == nullptr) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                            "no private session bus: run the test under dbus-run-session");
        return nullptr;
    }
    return g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

// Asks for name without queueing behind another owner. Whether the peer is now its primary
// owner; false with *error set when the bus did not answer.
inline bool request_name(GDBusConnection* connection, const char* name, GError** error) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4U /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, error);
    if (reply == nullptr) {
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1U; // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

// A connection of the peer's own to the session bus of the test. Null (and a test failure) when
// there is no session bus.
inline GDBusConnection* connect_peer_to_session_bus() {
    GError* error = nullptr;
    auto* connection = connect_to_bus(std::getenv("DBUS_SESSION_BUS_ADDRESS"), &error);
    if (connection == nullptr) {
        ADD_FAILURE() << "no session bus: " << (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
    }
    return connection;
}

// A peer on this thread's main context that owns name and serves the one interface of its
// introspection XML at path; subclasses answer in on_call and on_get (properties, when the
// interface has any), with the peer as user data.
class BusPeer {
public:
    BusPeer(const char* name, const char* path, const std::string& introspection,
            GDBusInterfaceMethodCallFunc on_call, GDBusInterfaceGetPropertyFunc on_get = nullptr)
        : m_connection(connect_peer_to_session_bus()) {
        if (m_connection == nullptr) {
            return;
        }
        m_node = g_dbus_node_info_new_for_xml(introspection.c_str(), nullptr);
        const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        m_registration = g_dbus_connection_register_object(m_connection, path, m_node->interfaces[0], &vtable,
                                                           this, nullptr, nullptr);
        GError* error = nullptr;
        const bool owned = request_name(m_connection, name, &error);
        if (error != nullptr) {
            ADD_FAILURE() << "RequestName failed: " << error->message;
            g_error_free(error);
            return;
        }
        EXPECT_TRUE(owned) << "the peer does not own " << name;
    }

    virtual ~BusPeer() {
        if (m_connection != nullptr) {
            // The answers already given go out first, as a service that quits in order sends them.
            g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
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

// A D-Bus service written by a test: it owns a well-known name on a bus (the private bus the
// test's wrapper started) and answers method calls on objects registered from introspection
// XML, one document for each interface it serves. It runs its own main loop on its own thread and connection,
// as a separate peer would. Method handlers run on that thread and return the reply body (or nullptr for
// none); they may emit signals through the peer.
class DBusTestPeer {
public:
    using Method = std::function<GVariant*(const std::string& path, const std::string& method,
                                           GVariant* parameters, const std::string& sender)>;
    // Answers a property read: the value, or nullptr for none.
    using Property = std::function<GVariant*(const std::string& path, const std::string& name)>;

    // address: the bus to join; name: the well-known name to own.
    DBusTestPeer(const std::string& address, std::string name, const std::vector<std::string>& interfaces,
                 Method method, Property property = {})
        : m_name(std::move(name)), m_method(std::move(method)), m_property(std::move(property)) {
        GError* error = nullptr;
        for (const auto& xml : interfaces) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
            if (info == nullptr) {
                throw std::runtime_error(std::string("bad interface XML: ") + error->message);
            }
            m_infos.push_back(info);
        }
        m_bus = connect_to_bus(address.c_str(), &error);
        if (m_bus == nullptr) {
            throw std::runtime_error(std::string("cannot join the bus: ") + error->message);
        }
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::promise<void> ready;
        m_thread = std::thread([this, &ready] {
            g_main_context_push_thread_default(m_context);
            request_name(m_bus, m_name.c_str(), nullptr);
            ready.set_value();
            g_main_loop_run(m_loop);
            for (const guint id : m_objects) {
                g_dbus_connection_unregister_object(m_bus, id);
            }
            while (g_main_context_iteration(m_context, FALSE)) {
            }
            g_main_context_pop_thread_default(m_context);
        });
        ready.get_future().wait();
    }

    ~DBusTestPeer() {
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        for (GDBusNodeInfo* info : m_infos) {
            g_dbus_node_info_unref(info);
        }
    }

    DBusTestPeer(const DBusTestPeer&) = delete;
    DBusTestPeer& operator=(const DBusTestPeer&) = delete;

    // Serves the interface (named in one of the XML documents) at path. From a method handler or
    // any thread.
    void add_object(const std::string& path, const std::string& interface) {
        run([&] {
            static const GDBusInterfaceVTable vtable{
                &DBusTestPeer::on_call, &DBusTestPeer::on_get, nullptr, {}};
            GDBusInterfaceInfo* info = nullptr;
            for (GDBusNodeInfo* node : m_infos) {
                info = info != nullptr ? info : g_dbus_node_info_lookup_interface(node, interface.c_str());
            }
            ASSERT_NE(info, nullptr) << "no XML describes " << interface;
            const guint id =
                g_dbus_connection_register_object(m_bus, path.c_str(), info, &vtable, this, nullptr, nullptr);
            m_objects.push_back(id);
        });
    }

    void emit(const std::string& path, const std::string& interface, const std::string& signal,
              GVariant* parameters) {
        g_dbus_connection_emit_signal(m_bus, nullptr, path.c_str(), interface.c_str(), signal.c_str(),
                                      parameters, nullptr);
        g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
    }

private:
    // Runs fn on the peer's thread and waits, unless already there.
    template <class F>
    void run(F fn) {
        if (std::this_thread::get_id() == m_thread.get_id()) {
            fn();
            return;
        }
        std::packaged_task<void()> task(std::move(fn));
        auto done = task.get_future();
        g_main_context_invoke(
            m_context,
            [](gpointer data) -> gboolean {
                (*static_cast<std::packaged_task<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            &task);
        done.get();
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<DBusTestPeer*>(data);
        try {
            GVariant* reply = self->m_method(path, method, parameters, sender != nullptr ? sender : "");
            g_dbus_method_invocation_return_value(invocation, reply);
        } catch (const std::exception& error) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       error.what());
        }
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                            const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<DBusTestPeer*>(data);
        GVariant* value = self->m_property ? self->m_property(path, name) : nullptr;
        if (value == nullptr) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        }
        return value;
    }

    std::string m_name;
    Method m_method;
    Property m_property;
    std::vector<GDBusNodeInfo*> m_infos;
    GDBusConnection* m_bus = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    std::vector<guint> m_objects;
};

// The address of the session bus the test's wrapper started.
inline std::string session_bus_address() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) {
        throw std::runtime_error("no private session bus: run the test under dbus-run-session");
    }
    return address;
}

} // namespace tessalune::testing
