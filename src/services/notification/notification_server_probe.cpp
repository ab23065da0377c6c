/*
 * Fetches the notification service's capability list without blocking, in two steps: first the
 * session bus connection, then the GetCapabilities call. One heap-allocated question travels
 * through both callbacks as their user data, and whichever callback ends the exchange destroys it.
 */
#include "services/notification/notification_server_probe.hpp"

#include "support/callback_guard.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>

namespace tessalune::services {

namespace {

using tessalune::GErrorPtr;
using tessalune::GObjectPtr;

// An unanswered question (the service hangs) ends with the bus's own timeout.
constexpr int kTimeoutMs = 5000;

// Destroying the question answers it with nullopt if nothing has yet, so an early return or an
// exception still gives the caller an answer.
struct Question {
    NotificationServer::CapabilitiesFn done;
    GObjectPtr<GDBusConnection> connection;
    ~Question() { answer(std::nullopt); }
    void answer(std::optional<std::vector<std::string>> capabilities) {
        if (done) {
            // The callback is emptied before it runs, so the destructor finds nothing left to call
            // and the answer is given once.
            auto fn = std::exchange(done, nullptr);
            fn(std::move(capabilities));
        }
    }
};

void on_probe_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Question> question(static_cast<Question*>(data));
    guard_callback("Reading the notification service's capabilities", [&] {
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (reply == nullptr) {
            question->answer(std::nullopt);
            return;
        }
        std::vector<std::string> capabilities;
        // The "as" format allocates an iterator that must be freed here, while "&s" only lends
        // strings owned by the reply. They are therefore copied before the reply is released.
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* capability = nullptr;
        while (g_variant_iter_next(iter, "&s", &capability)) {
            capabilities.emplace_back(capability);
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        question->answer(std::move(capabilities));
    });
}

void on_probe_bus(GObject*, GAsyncResult* result, gpointer data) {
    guard_callback("Asking the notification service", [&] {
        std::unique_ptr<Question> question(static_cast<Question*>(data));
        GError* raw_error = nullptr;
        question->connection.reset(g_bus_get_finish(result, &raw_error));
        GErrorPtr error(raw_error);
        if (!question->connection) {
            return; // answered with nullopt as the question goes
        }
        auto* connection = question->connection.get();
        // Requiring the type "(as)" makes a reply of another shape fail the call, so the unpacking
        // can count on it. The connection was read into a local first because release() empties
        // the pointer and arguments have no fixed evaluation order.
        g_dbus_connection_call(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                               on_probe_capabilities, question.release());
    });
}

} // namespace

void NotificationServerProbe::capabilities(CapabilitiesFn done) {
    auto question = std::make_unique<Question>();
    question->done = std::move(done);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_probe_bus, question.release());
}

} // namespace tessalune::services
