#pragma once

// The notification server peer (notification_server.c) driven from a test process: started on
// construction with the capabilities it should announce, ended on destruction, its name gone from
// the bus by the time the destructor returns. What it reports is read on this thread's main
// context, so the lists below grow while the test iterates it (iterate_until); each order waits
// until the server has carried it out.

#include "support/bus_peer.hpp"

#include <csignal>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessalune::testing {

class NotificationServer {
public:
    // One Notify call as the server received it.
    struct Notify {
        guint32 id = 0;
        std::string app_name;
        guint32 replaces_id = 0;
        std::string icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints; // string hints only
        gint32 timeout = 0;
    };

    explicit NotificationServer(const std::vector<std::string>& capabilities = {"actions", "body"})
        : m_state(std::make_shared<State>()) {
        std::vector<const gchar*> argv{TESSALUNE_NOTIFICATION_SERVER};
        for (const auto& capability : capabilities) {
            argv.push_back(capability.c_str());
        }
        argv.push_back(nullptr);
        GError* error = nullptr;
        m_process = g_subprocess_newv(
            argv.data(),
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
            &error);
        if (m_process == nullptr) {
            const std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("cannot start the notification server: " + message);
        }
        m_state->lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_process));
        m_state->cancellable = g_cancellable_new();
        read_next_line(m_state);
        EXPECT_TRUE(iterate_until([&] { return m_state->owned; })) << "the notification server did not start";
    }

    ~NotificationServer() {
        g_cancellable_cancel(m_state->cancellable);
        g_subprocess_send_signal(m_process, SIGTERM);
        g_subprocess_wait(m_process, nullptr, nullptr);
        g_object_unref(m_process);
        // The bus lets the name go once it has seen the connection close.
        EXPECT_TRUE(iterate_until([] { return !name_has_owner("org.freedesktop.Notifications"); }))
            << "the notification server's name outlived it";
    }

    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    const std::vector<Notify>& received() const { return m_state->received; }
    // The ids that CloseNotification was asked for, in order.
    const std::vector<guint32>& closed() const { return m_state->closed; }
    // How many Notify calls were refused.
    int refused() const { return m_state->refused; }

    // What GetCapabilities answers from now on.
    void announce(const std::vector<std::string>& capabilities) {
        std::string order = "capabilities";
        for (const auto& capability : capabilities) {
            order += " " + capability;
        }
        obey(order);
    }
    // Whether Notify fails from now on, as under a flood.
    void refuse(bool refusing) { obey(refusing ? "refuse on" : "refuse off"); }
    // A click on a notification's button, or with "default" on the notification itself.
    void press(guint32 id, const std::string& key) { obey("action " + std::to_string(id) + " " + key); }
    // The user closes the notification.
    void dismiss(guint32 id) { obey("closed " + std::to_string(id) + " 2"); }
    // Sends what a user typed into the notification's inline reply field (NotificationReplied).
    void reply(guint32 id, const std::string& text) { obey("reply " + std::to_string(id) + " " + text); }

private:
    struct State {
        ~State() {
            g_clear_object(&lines);
            g_clear_object(&cancellable);
        }
        GDataInputStream* lines = nullptr;
        GCancellable* cancellable = nullptr;
        bool owned = false;
        int done = 0;
        int refused = 0;
        std::vector<Notify> received;
        std::vector<guint32> closed;
    };

    static bool name_has_owner(const char* name) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        g_object_unref(bus);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned != FALSE;
    }

    static Notify parse_notify(guint32 id, const char* text) {
        GError* error = nullptr;
        GVariant* call = g_variant_parse(G_VARIANT_TYPE("(susssasa{sv}i)"), text, nullptr, nullptr, &error);
        if (call == nullptr) {
            ADD_FAILURE() << "the server reported a call it could not have received: " << error->message;
            g_error_free(error);
            return {};
        }
        Notify notify;
        notify.id = id;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        g_variant_get(call, "(&su&s&s&sasa{sv}i)", &app, &notify.replaces_id, &icon, &summary, &body,
                      &actions, &hints, &notify.timeout);
        notify.app_name = app;
        notify.icon = icon;
        notify.summary = summary;
        notify.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) {
            notify.actions.emplace_back(action);
        }
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                notify.hints[key] = g_variant_get_string(value, nullptr);
            }
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        g_variant_unref(call);
        return notify;
    }

    static void take_line(State& state, const std::string& line) {
        const auto word = line.substr(0, line.find(' '));
        if (word == "owned") {
            state.owned = true;
        } else if (word == "ok") {
            ++state.done;
        } else if (word == "refused") {
            ++state.refused;
        } else if (word == "close") {
            state.closed.push_back(static_cast<guint32>(std::stoul(line.substr(6))));
        } else if (word == "notify") {
            const auto id_end = line.find(' ', 7);
            state.received.push_back(parse_notify(
                static_cast<guint32>(std::stoul(line.substr(7, id_end - 7))), line.c_str() + id_end + 1));
        }
    }

    // Reads the server's lines one after the other for as long as the state lives.
    static void read_next_line(const std::shared_ptr<State>& state) {
        g_data_input_stream_read_line_async(
            state->lines, G_PRIORITY_DEFAULT, state->cancellable,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
                gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                                   nullptr, nullptr);
                auto alive = weak->lock();
                if (line == nullptr || !alive) {
                    g_free(line);
                    return;
                }
                take_line(*alive, line);
                g_free(line);
                read_next_line(alive);
            },
            new std::weak_ptr<State>(state));
    }

    // Sends one order and waits until the server has carried it out.
    void obey(const std::string& order) {
        const int before = m_state->done;
        const std::string line = order + "\n";
        GError* error = nullptr;
        if (!g_output_stream_write_all(g_subprocess_get_stdin_pipe(m_process), line.data(), line.size(),
                                       nullptr, nullptr, &error)) {
            ADD_FAILURE() << "the notification server does not listen: " << error->message;
            g_error_free(error);
            return;
        }
        EXPECT_TRUE(iterate_until([&] { return m_state->done > before; })) << "the server did not " << order;
    }

    std::shared_ptr<State> m_state;
    GSubprocess* m_process = nullptr;
};

} // namespace tessalune::testing
