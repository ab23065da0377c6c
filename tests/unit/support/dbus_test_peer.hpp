#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <gio/gio.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessalune::testing {

// A D-Bus service written by a test: it owns a well-known name on a bus (the private bus the
// test's wrapper started) and answers method calls on objects registered from introspection
// XML. It runs its own main loop on its own thread and connection, as a separate peer would.
// Method handlers run on that thread and return the reply body (or nullptr for none); they may
// emit signals through the peer.
class DBusTestPeer {
public:
    using Method = std::function<GVariant*(const std::string& path, const std::string& method,
                                           GVariant* parameters, const std::string& sender)>;
    // Answers a property read: the value, or nullptr for none.
    using Property = std::function<GVariant*(const std::string& path, const std::string& name)>;

    // address: the bus to join; name: the well-known name to own.
    DBusTestPeer(const std::string& address, std::string name, std::string interface_xml, Method method,
                 Property property = {})
        : m_name(std::move(name)), m_method(std::move(method)), m_property(std::move(property)) {
        GError* error = nullptr;
        m_info = g_dbus_node_info_new_for_xml(interface_xml.c_str(), &error);
        if (m_info == nullptr) {
            throw std::runtime_error(std::string("bad interface XML: ") + error->message);
        }
        m_bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (m_bus == nullptr) {
            throw std::runtime_error(std::string("cannot join the bus: ") + error->message);
        }
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::promise<void> ready;
        m_thread = std::thread([this, &ready] {
            g_main_context_push_thread_default(m_context);
            GVariant* owned = g_dbus_connection_call_sync(
                m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", m_name.c_str(), 4U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            if (owned != nullptr) {
                g_variant_unref(owned);
            }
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
        g_dbus_node_info_unref(m_info);
    }

    DBusTestPeer(const DBusTestPeer&) = delete;
    DBusTestPeer& operator=(const DBusTestPeer&) = delete;

    // Serves the interface (named in the XML) at path. From a method handler or any thread.
    void add_object(const std::string& path, const std::string& interface) {
        run([&] {
            static const GDBusInterfaceVTable vtable{
                &DBusTestPeer::on_call, &DBusTestPeer::on_get, nullptr, {}};
            GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(m_info, interface.c_str());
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
    GDBusNodeInfo* m_info = nullptr;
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
