#pragma once

#include "support/callback_guard.hpp"
#include "support/dbus_subscription.hpp"
#include "support/gobject_ptr.hpp"

#include <atomic>
#include <expected>
#include <fmt/format.h>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// A desktop-portal method that answers through a Request object: the call returns the request's
// object path at once, and the answer comes later as that object's Response signal, once the user
// has answered whatever the desktop asked. Header-only: it needs GIO, which the display-free core
// does not link.
namespace tessalune::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The Response: 0 granted, 1 cancelled by the user, 2 ended otherwise; and the results.
struct Response {
    guint32 code = 2;
    GVariantPtr results;
};

// A call the portal did not take. portal_missing: nothing on the bus answers for the portal or
// its interface, which is no fault of the call.
struct CallError {
    std::string message;
    bool portal_missing = false;
};

using Answer = std::expected<Response, CallError>;
using AnswerFn = std::move_only_function<void(Answer)>;

// A token for handle_token or session_handle_token, unique in this process, so two requests
// on one connection never share a request path.
inline std::string unique_token(std::string_view kind) {
    static std::atomic<unsigned> next{0};
    return fmt::format("tessalune_{}{}", kind, next++);
}

// The object path a portal gives to an object made for this connection from a token:
// base/<the sender's unique name without ':' and with '.' as '_'>/<token>.
inline std::string predicted_path(GDBusConnection* bus, std::string_view base, std::string_view token) {
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;
    for (char& c : sender) {
        c = c == '.' ? '_' : c;
    }
    return fmt::format("{}/{}/{}/{}", kPortalPath, base, sender, token);
}

// One request, alive until its answer or cancel(): the callbacks hold it, and finishing drops the
// subscription that holds it too. Every callback arrives in the thread-default main context of
// the thread that started the request.
class Request : public std::enable_shared_from_this<Request> {
public:
    // Calls interface.method with parameters (a floating GVariant whose options carry
    // handle_token = token). The Response is subscribed on the predicted request path before the
    // call, so an answer cannot slip past; a portal that names another path is followed there.
    // flags: G_DBUS_CALL_FLAGS_NO_AUTO_START where only a portal that already runs will do.
    static std::shared_ptr<Request> start(GDBusConnection* bus, const char* interface, const char* method,
                                          GVariant* parameters, const std::string& token, AnswerFn answer,
                                          GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE) {
        auto request = std::shared_ptr<Request>(new Request(bus, std::move(answer)));
        request->subscribe(predicted_path(bus, "request", token));
        g_dbus_connection_call(bus, kPortalName, kPortalPath, interface, method, parameters,
                               G_VARIANT_TYPE("(o)"), flags, -1, nullptr, &Request::on_called,
                               new std::shared_ptr<Request>(request));
        return request;
    }

    // Stops listening; the answer function is dropped unrun. The portal may still show what it
    // asked; it ends that when the program leaves the bus.
    void cancel() {
        m_response.reset();
        m_answer = nullptr;
    }

    bool pending() const { return static_cast<bool>(m_answer); }

private:
    Request(GDBusConnection* bus, AnswerFn answer) : m_bus(retain(bus)), m_answer(std::move(answer)) {}

    using Ref = std::shared_ptr<Request>;

    void finish(Answer answer) {
        m_response.reset();
        if (auto done = std::exchange(m_answer, nullptr)) {
            done(std::move(answer));
        }
    }

    void subscribe(const std::string& path) {
        m_path = path;
        m_response = DBusSubscription(
            m_bus.get(),
            g_dbus_connection_signal_subscribe(m_bus.get(), kPortalName, "org.freedesktop.portal.Request",
                                               "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                               &Request::on_response, new Ref(shared_from_this()),
                                               [](gpointer data) { delete static_cast<Ref*>(data); }));
    }

    static void on_called(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Ref> held(static_cast<Ref*>(data));
        guard_callback("A desktop portal call", [&] {
            Request& request = **held;
            GError* raw = nullptr;
            GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
            const GErrorPtr error(raw);
            if (!request.pending()) {
                return;
            }
            if (!reply) {
                const bool missing = error && error->domain == G_DBUS_ERROR &&
                                     (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                      error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                      error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
                                      error->code == G_DBUS_ERROR_UNKNOWN_INTERFACE ||
                                      error->code == G_DBUS_ERROR_UNKNOWN_OBJECT);
                request.finish(std::unexpected(CallError{error ? error->message : "no answer", missing}));
                return;
            }
            const gchar* handle = nullptr;
            g_variant_get(reply.get(), "(&o)", &handle);
            // Portals before version 0.9 choose the handle themselves: follow the one they name.
            if (request.m_path != handle) {
                request.subscribe(handle);
            }
        });
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
        guard_callback("A desktop portal's answer", [&] {
            // Held here: finishing drops the subscription, and with it the reference in data.
            const Ref request = *static_cast<Ref*>(data);
            Response response;
            GVariant* results = nullptr;
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
                g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
            } else {
                // A Response that says nothing readable still ends the request: ended otherwise,
                // with no results, rather than an answer that never comes.
                results = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            }
            response.results.reset(results);
            request->finish(std::move(response));
        });
    }

    GObjectPtr<GDBusConnection> m_bus;
    AnswerFn m_answer;
    DBusSubscription m_response;
    std::string m_path;
};

} // namespace tessalune::portal
