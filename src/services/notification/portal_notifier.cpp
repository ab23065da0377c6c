/*
 * Asks the desktop's notification portal over D-Bus whether it offers reply buttons, raises and
 * withdraws notifications there, and routes the user's actions back by notification id.
 * takes_replies has to come first, because it obtains the bus connection that add and remove work
 * on. add then records a function for the id and sends the notification, and on_portal_action
 * later looks that function up and runs it. The signal reaches the shared state through a weak
 * reference, so one that arrives after the notifier is gone does nothing.
 */
#include "services/notification/portal_notifier.hpp"

#include "support/callback_guard.hpp"
#include "support/dbus_call.hpp"
#include "support/dbus_subscription.hpp"
#include "support/gobject_ptr.hpp"
#include "support/portal_request.hpp"
#include "support/weak_user_data.hpp"

#include <gio/gio.h>
#include <map>
#include <string_view>

namespace tessalune::services {

namespace {

constexpr const char* kNotificationPortal = "org.freedesktop.portal.Notification";
// The purposes arrived with version 2 of the interface.
constexpr guint32 kPurposeVersion = 2;
// A portal that hangs must not hold a notification back for long: without an answer in this
// time the notification goes the freedesktop way.
constexpr int kQuestionTimeoutMs = 2000;

using tessalune::GErrorPtr;
using tessalune::GObjectPtr;
using tessalune::portal::kPortalName;
using tessalune::portal::kPortalPath;

} // namespace

// Members are destroyed in reverse order, so the subscription ends before this reference to its
// connection is given up. The connection stays empty until takes_replies has obtained one. The
// transparent comparator lets a signal's id be looked up as a string_view without building a
// string.
struct PortalNotifier::State {
    GObjectPtr<GDBusConnection> connection;
    DBusSubscription actions;
    std::map<std::string, ActionFn, std::less<>> raised;
};

namespace {

using PortalState = PortalNotifier::State;

GDBusConnection* session_bus() {
    // The process's shared connection: the application made it at start-up to own its name, so
    // this hands back that connection without a round trip.
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    GErrorPtr error(raw_error);
    return bus;
}

// Carries the caller's function through the C callback's user data: takes_replies allocates it,
// and on_properties takes ownership and frees it.
struct PurposeQuestion {
    std::function<void(bool)> done;
};

void on_properties(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PurposeQuestion> question(static_cast<PurposeQuestion*>(data));
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
    GErrorPtr error(raw_error);
    bool takes = false;
    if (reply != nullptr) {
        GVariant* properties = g_variant_get_child_value(reply, 0);
        // Stays 0 when the property is missing or has another type, which then fails the version
        // test below.
        guint32 version = 0;
        g_variant_lookup(properties, "version", "u", &version);
        // A missing key or a value of another type gives null here and at the next lookup, so a
        // portal that does not describe its buttons counts as one without replies.
        GVariant* options = g_variant_lookup_value(properties, "SupportedOptions", G_VARIANT_TYPE("a{sv}"));
        if (options != nullptr) {
            GVariant* purposes = g_variant_lookup_value(options, "button-purpose", G_VARIANT_TYPE("as"));
            if (purposes != nullptr) {
                for (gsize i = 0; i < g_variant_n_children(purposes); ++i) {
                    const gchar* purpose = nullptr;
                    g_variant_get_child(purposes, i, "&s", &purpose);
                    // The "&s" text is borrowed from the array, so it has to be compared before
                    // the array is released.
                    takes = takes || std::string_view(purpose) == PortalNotifier::kReplyWithText;
                }
                g_variant_unref(purposes);
            }
            g_variant_unref(options);
        }
        // Both conditions are needed: version 1 with the purpose listed gives false, version 2
        // with it listed gives true.
        takes = takes && version >= kPurposeVersion;
        g_variant_unref(properties);
        g_variant_unref(reply);
    }
    // Reached after a failed or timed-out call too, with false, so the asker can fall back instead
    // of waiting.
    guard_callback("The notification portal's options", [&] { question->done(takes); });
}

// ActionInvoked(id, action, parameter): the parameter holds no target of ours, so the only
// text in it is what the user typed for a reply.
void on_portal_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
    guard_callback("A portal notification's action", [&] {
        auto state = peek_weak_user_data<PortalState>(data);
        if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssav)"))) {
            return;
        }
        const gchar* id = nullptr;
        const gchar* action = nullptr;
        GVariantIter* iter = nullptr;
        g_variant_get(parameters, "(&s&sav)", &id, &action, &iter);
        std::optional<std::string> text;
        GVariant* value = nullptr;
        // Takes the first string and skips values of other types. An array holding "hi" gives the
        // text "hi"; an empty one leaves the text unset, as for a plain button. The text is tested
        // first so that no further value is fetched once one is found.
        while (!text && g_variant_iter_next(iter, "v", &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                text = g_variant_get_string(value, nullptr);
            }
            g_variant_unref(value);
        }
        g_variant_iter_free(iter);
        const auto it = state->raised.find(std::string_view(id));
        if (it == state->raised.end()) {
            return;
        }
        // Copied out of the map because the function may remove or replace this same id, which
        // would destroy the stored one while it runs.
        const auto on_action = it->second;
        on_action(action, std::move(text));
    });
}

} // namespace

PortalNotifier::PortalNotifier() : m_state(std::make_shared<PortalState>()) {}

PortalNotifier::~PortalNotifier() = default;

void PortalNotifier::takes_replies(std::function<void(bool)> done) {
    // The connection is kept for later questions and for add and remove; if the bus could not be
    // reached, the next question tries again.
    if (!m_state->connection) {
        m_state->connection.reset(session_bus());
    }
    if (!m_state->connection) {
        // Without a bus the answer comes before this function returns; otherwise it comes from
        // on_properties.
        done(false);
        return;
    }
    g_dbus_connection_call(
        m_state->connection.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", kNotificationPortal), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kQuestionTimeoutMs, nullptr, on_properties, new PurposeQuestion{std::move(done)});
}

void PortalNotifier::add(const std::string& id, const bridge::Notification& notification,
                         std::vector<Button> buttons, ActionFn on_action) {
    if (!m_state->connection) {
        return;
    }
    auto* bus = m_state->connection.get();
    // Subscribed once, at the first notification; this one handler serves every id and tells them
    // apart through the map.
    if (!m_state->actions) {
        m_state->actions =
            DBusSubscription(bus, g_dbus_connection_signal_subscribe(
                                      bus, kPortalName, kNotificationPortal, "ActionInvoked", kPortalPath,
                                      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_action,
                                      new_weak_user_data(m_state), free_weak_user_data<PortalState>));
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
    for (const auto& button : buttons) {
        GVariantBuilder entry;
        g_variant_builder_init(&entry, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&entry, "{sv}", "label", g_variant_new_string(button.label.c_str()));
        g_variant_builder_add(&entry, "{sv}", "action", g_variant_new_string(button.action.c_str()));
        // A plain button carries no purpose key at all, rather than an empty one.
        if (!button.purpose.empty()) {
            g_variant_builder_add(&entry, "{sv}", "purpose", g_variant_new_string(button.purpose.c_str()));
        }
        g_variant_builder_add_value(&list, g_variant_builder_end(&entry));
    }
    GVariantBuilder content;
    g_variant_builder_init(&content, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&content, "{sv}", "title", g_variant_new_string(notification.title.c_str()));
    g_variant_builder_add(&content, "{sv}", "body", g_variant_new_string(notification.body.c_str()));
    g_variant_builder_add(&content, "{sv}", "icon", g_variant_new_string(notification.icon.c_str()));
    g_variant_builder_add(&content, "{sv}", "category", g_variant_new_string("im.received"));
    g_variant_builder_add(&content, "{sv}", "default-action", g_variant_new_string("default"));
    g_variant_builder_add(&content, "{sv}", "buttons", g_variant_builder_end(&list));
    // Recorded before the call goes out, so an action finds its function as soon as the
    // notification is up. Raising an id again swaps in the new function.
    m_state->raised[id] = std::move(on_action);
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kNotificationPortal, "AddNotification",
                           g_variant_new("(sa{sv})", id.c_str(), &content), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, log_dbus_failure,
                           const_cast<char*>("raise a notification on the portal"));
}

void PortalNotifier::remove(const std::string& id) {
    // Erasing first means an id that was not raised here costs no call, and an action still on its
    // way for a withdrawn one finds nothing to run.
    if (m_state->raised.erase(id) == 0 || !m_state->connection) {
        return;
    }
    g_dbus_connection_call(m_state->connection.get(), kPortalName, kPortalPath, kNotificationPortal,
                           "RemoveNotification", g_variant_new("(s)", id.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, log_dbus_failure,
                           const_cast<char*>("withdraw a notification from the portal"));
}

} // namespace tessalune::services
