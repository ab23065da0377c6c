#include "services/notification/desktop_notifier.hpp"

#include "config/profile.hpp"
#include "support/callback_guard.hpp"
#include "support/dbus_call.hpp"
#include "support/dbus_subscription.hpp"
#include "support/gobject_ptr.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"
#include "support/markup.hpp"
#include "support/weak_user_data.hpp"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <gio/gio.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessalune::services {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The installed desktop entry (packaging/com.tessalune.app.desktop), so the desktop can tie
// the notification to the application.
constexpr const char* kDesktopEntry = "com.tessalune.app";
// The group has no standard hint; it travels as a vendor hint.
constexpr const char* kGroupHint = "x-tessalune-group";
constexpr const char* kDefaultAction = "default";
// The action key a service with "inline-reply" shows as a text field, and the hint with the
// field's placeholder text.
constexpr const char* kInlineReplyAction = "inline-reply";
constexpr const char* kReplyPlaceholderHint = "x-kde-reply-placeholder-text";
// Ids of notifications raised here that can still be clicked. Beyond this many the oldest is
// taken off the desktop before it is forgotten, so no notification on screen ever has buttons
// that do nothing. The service's NotificationClosed forgets the others as they go.
constexpr std::size_t kRememberedIds = 128;

// What the service said it can do, asked before each notification.
struct ServiceCapabilities {
    bool body_markup = false;
    bool actions = false;
    bool inline_reply = false;
};

using tessalune::GErrorPtr;
using tessalune::GObjectPtr;

} // namespace

// One notification on its way to the service.
struct Outgoing {
    bridge::Notification notification;
    std::vector<DesktopNotifier::Action> actions;
    std::shared_ptr<DesktopNotifier::Handle> handle;
    std::string category;
};

// A raised notification with buttons of its own.
struct Raised {
    std::vector<DesktopNotifier::Action> actions;
    std::shared_ptr<DesktopNotifier::Handle> handle;
};

struct DesktopNotifier::State {
    explicit State(ActivateFn activate) : on_activate(std::move(activate)) {}

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The notification of one tag. Its id is known only when the service answers, so a raise
    // or a withdrawal that comes meanwhile waits for that answer.
    struct Tagged {
        guint32 id = 0; // the shown notification; 0 when none
        bool in_flight = false;
        std::optional<Outgoing> next;
        bool withdraw = false;
    };

    // The notification can no longer be clicked.
    void forget(guint32 id) {
        std::erase(raised, id);
        custom.erase(id);
    }

    // The notification is gone from the desktop: the next raise of its tag is a new one.
    void closed(guint32 id) {
        forget(id);
        for (auto& [tag, entry] : tagged) {
            if (entry.id == id) {
                entry.id = 0;
            }
        }
    }

    ActivateFn on_activate;
    GObjectPtr<GDBusConnection> connection;
    bool connecting = false;
    std::vector<Outgoing> waiting;
    std::map<guint32, Raised> custom;
    // Handles withdrawn while their notification was still on its way.
    std::vector<std::weak_ptr<DesktopNotifier::Handle>> withdrawn;
    DBusSubscription action_subscription;
    DBusSubscription closed_subscription;
    DBusSubscription replied_subscription;
    std::deque<guint32> raised;
    // The last failure of a Notify call, logged once until a notification gets through again:
    // without a notification server every message would otherwise add the same line.
    std::string notify_failure;
    std::map<std::string, Tagged, std::less<>> tagged;
};

namespace {

using State = DesktopNotifier::State;

// A notification on its way: the server's capabilities are asked first, on every raise, so a
// server replaced meanwhile (another desktop session's daemon, say) is read as it is now.
struct PendingNotification {
    std::weak_ptr<State> state;
    Outgoing outgoing;
};

void close_notification(const std::shared_ptr<State>& state, guint32 id) {
    g_dbus_connection_call(state->connection.get(), kBusName, kObjectPath, kInterface, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           log_dbus_failure, const_cast<char*>("withdraw a notification"));
}

// The buttons this service shows, with the inline reply under the key the service knows.
std::vector<DesktopNotifier::Action> shown_actions(std::vector<DesktopNotifier::Action> actions,
                                                   const ServiceCapabilities& capabilities) {
    using ShownOn = DesktopNotifier::ShownOn;
    std::erase_if(actions, [&](const DesktopNotifier::Action& action) {
        switch (action.shown_on) {
        case ShownOn::Every:
            return false;
        case ShownOn::Actions:
            return !capabilities.actions;
        case ShownOn::ActionsWithoutInlineReply:
            return !capabilities.actions || capabilities.inline_reply;
        case ShownOn::InlineReply:
            return !capabilities.actions || !capabilities.inline_reply;
        }
        return true;
    });
    for (auto& action : actions) {
        if (action.shown_on == ShownOn::InlineReply) {
            action.key = kInlineReplyAction;
        }
    }
    return actions;
}

bool take_withdrawn(State& state, const std::shared_ptr<DesktopNotifier::Handle>& handle) {
    bool found = false;
    std::erase_if(state.withdrawn, [&](const std::weak_ptr<DesktopNotifier::Handle>& weak) {
        const auto locked = weak.lock();
        found = found || (locked && locked == handle);
        return !locked || locked == handle;
    });
    return found;
}

void send(const std::shared_ptr<State>& state, Outgoing outgoing);

// The tag's notification has its answer (id 0: it was not shown): what waited for it goes now.
void tag_answered(const std::shared_ptr<State>& state, const std::string& tag, guint32 id) {
    const auto it = state->tagged.find(tag);
    if (it == state->tagged.end()) {
        return;
    }
    auto& entry = it->second;
    entry.in_flight = false;
    if (id != 0) {
        entry.id = id;
    }
    if (std::exchange(entry.withdraw, false)) {
        if (entry.id != 0) {
            close_notification(state, std::exchange(entry.id, 0));
        }
        return;
    }
    if (auto next = std::exchange(entry.next, std::nullopt)) {
        send(state, std::move(*next));
    }
}

void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
    GErrorPtr error(raw_error);
    guint32 id = 0; // 0: not shown
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
    }
    guard_callback("A raised notification", [&] {
        auto state = pending->state.lock();
        if (!state) {
            return;
        }
        if (error) {
            if (state->notify_failure != error->message) {
                state->notify_failure = error->message;
                logging::warn(logging::Target::Desktop,
                              fmt::format("A notification was not shown: {}", error->message));
            }
        } else {
            state->notify_failure.clear();
        }
        auto& outgoing = pending->outgoing;
        const auto tag = outgoing.notification.tag;
        if (id != 0) {
            // A replacement keeps its id: it is remembered once, as the newest.
            std::erase(state->raised, id);
            state->raised.push_back(id);
            if (state->raised.size() > kRememberedIds) {
                const auto oldest = state->raised.front();
                std::shared_ptr<DesktopNotifier::Handle> handle;
                if (const auto custom = state->custom.find(oldest); custom != state->custom.end()) {
                    handle = custom->second.handle;
                }
                close_notification(state, oldest);
                state->closed(oldest);
                if (handle && handle->closed) {
                    const auto closed = handle->closed;
                    closed();
                }
            }
            if (outgoing.handle && take_withdrawn(*state, outgoing.handle)) {
                close_notification(state, id);
            } else if (!outgoing.actions.empty() || outgoing.handle) {
                state->custom[id] = Raised{std::move(outgoing.actions), std::move(outgoing.handle)};
            }
        }
        if (!tag.empty()) {
            tag_answered(state, tag, id);
        }
    });
}

void send_notify(const std::shared_ptr<State>& state, Outgoing outgoing,
                 const ServiceCapabilities& capabilities) {
    const bool had_actions = !outgoing.actions.empty();
    outgoing.actions = shown_actions(std::move(outgoing.actions), capabilities);
    const auto& notification = outgoing.notification;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!had_actions) {
        g_variant_builder_add(&actions, "s", kDefaultAction);
        g_variant_builder_add(&actions, "s", i18n::tr("Open"));
    }
    const char* placeholder = nullptr;
    for (const auto& action : outgoing.actions) {
        g_variant_builder_add(&actions, "s", action.key.c_str());
        g_variant_builder_add(&actions, "s", action.label.c_str());
        if (action.key == kInlineReplyAction) {
            placeholder = i18n::tr("Write a reply…");
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(outgoing.category.c_str()));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
    if (!notification.group.empty()) {
        g_variant_builder_add(&hints, "{sv}", kGroupHint, g_variant_new_string(notification.group.c_str()));
    }
    if (placeholder != nullptr) {
        g_variant_builder_add(&hints, "{sv}", kReplyPlaceholderHint, g_variant_new_string(placeholder));
    }
    // Bodies are plain text (channel names from the backend, page text): a server that reads
    // markup would otherwise render "<a href=...>" or swallow "&".
    const std::string body = capabilities.body_markup ? escape_markup(notification.body) : notification.body;
    // replaces_id: the tag's notification still shown, 0 for a new one; expire_timeout -1: the
    // service's own.
    guint32 replaces = 0;
    if (const auto it = state->tagged.find(notification.tag); it != state->tagged.end()) {
        replaces = it->second.id;
    }
    // The application's name says which profile the notification comes from.
    const auto app_name = config::profile().display_name();
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces, notification.icon.c_str(),
                      notification.title.c_str(), body.c_str(), &actions, &hints, gint32{-1});
    g_dbus_connection_call(state->connection.get(), kBusName, kObjectPath, kInterface, "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_reply,
                           new PendingNotification{state, std::move(outgoing)});
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
    GErrorPtr error(raw_error);
    ServiceCapabilities capabilities;
    if (reply != nullptr) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* capability = nullptr;
        while (g_variant_iter_next(iter, "&s", &capability)) {
            const std::string_view name(capability);
            capabilities.body_markup = capabilities.body_markup || name == "body-markup";
            capabilities.actions = capabilities.actions || name == "actions";
            capabilities.inline_reply = capabilities.inline_reply || name == "inline-reply";
        }
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    // A server that cannot tell its capabilities still gets the notification, as plain text.
    guard_callback("Raising a notification", [&] {
        if (auto state = pending->state.lock(); state && state->connection) {
            send_notify(state, std::move(pending->outgoing), capabilities);
        }
    });
}

void send(const std::shared_ptr<State>& state, Outgoing outgoing) {
    if (!outgoing.notification.tag.empty()) {
        auto& entry = state->tagged[outgoing.notification.tag];
        if (entry.in_flight) {
            // Only the newest waits: it replaces the one on its way as soon as that has an id.
            entry.next = std::move(outgoing);
            entry.withdraw = false;
            return;
        }
        entry.in_flight = true;
    }
    auto* pending = new PendingNotification{state, std::move(outgoing)};
    g_dbus_connection_call(state->connection.get(), kBusName, kObjectPath, kInterface, "GetCapabilities",
                           nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_capabilities, pending);
}

void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    guard_callback("A notification's action", [&] {
        auto state = peek_weak_user_data<State>(data);
        if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            return;
        }
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        if (const auto custom = state->custom.find(id); custom != state->custom.end()) {
            for (const auto& candidate : custom->second.actions) {
                if (candidate.key == action && candidate.run) {
                    // A copy: the action may raise or withdraw notifications itself.
                    const auto run = candidate.run;
                    run();
                    return;
                }
            }
            return;
        }
        // Other programs' notifications share the service: only ours count.
        if (std::ranges::find(state->raised, id) == state->raised.end() ||
            std::string_view(action) != kDefaultAction) {
            return;
        }
        state->forget(id);
        if (state->on_activate) {
            state->on_activate();
        }
    });
}

// The text typed into an inline reply: it goes to the button's reply and nowhere else.
void on_notification_replied(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
    guard_callback("A notification's reply", [&] {
        auto state = peek_weak_user_data<State>(data);
        if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            return;
        }
        guint32 id = 0;
        const gchar* text = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &text);
        const auto custom = state->custom.find(id);
        if (custom == state->custom.end()) {
            return;
        }
        for (const auto& candidate : custom->second.actions) {
            if (candidate.key == kInlineReplyAction && candidate.reply) {
                const auto reply = candidate.reply;
                reply(text);
                return;
            }
        }
    });
}

void on_notification_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
    guard_callback("A notification's end", [&] {
        auto state = peek_weak_user_data<State>(data);
        if (!state || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            return;
        }
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        std::shared_ptr<DesktopNotifier::Handle> handle;
        if (const auto custom = state->custom.find(id); custom != state->custom.end()) {
            handle = custom->second.handle;
        }
        state->closed(id);
        if (handle && handle->closed) {
            const auto closed = handle->closed;
            closed();
        }
    });
}

void on_notifier_bus(GObject*, GAsyncResult* result, gpointer data) {
    guard_callback("Connecting to the notification service", [&] {
        auto state = take_weak_user_data<State>(data);
        GError* raw_error = nullptr;
        GObjectPtr<GDBusConnection> connection(g_bus_get_finish(result, &raw_error));
        GErrorPtr error(raw_error);
        if (!state) {
            return;
        }
        state->connecting = false;
        auto waiting = std::exchange(state->waiting, {});
        if (!connection) {
            return; // no session bus: these notifications are dropped, a later one tries again
        }
        state->connection = std::move(connection);
        auto* bus = state->connection.get();
        state->action_subscription = DBusSubscription(
            bus, g_dbus_connection_signal_subscribe(bus, kBusName, kInterface, "ActionInvoked", kObjectPath,
                                                    nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked,
                                                    new_weak_user_data(state), free_weak_user_data<State>));
        state->closed_subscription = DBusSubscription(
            bus,
            g_dbus_connection_signal_subscribe(bus, kBusName, kInterface, "NotificationClosed", kObjectPath,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_closed,
                                               new_weak_user_data(state), free_weak_user_data<State>));
        state->replied_subscription = DBusSubscription(
            bus,
            g_dbus_connection_signal_subscribe(bus, kBusName, kInterface, "NotificationReplied", kObjectPath,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_replied,
                                               new_weak_user_data(state), free_weak_user_data<State>));
        for (auto& outgoing : waiting) {
            send(state, std::move(outgoing));
        }
    });
}

} // namespace

DesktopNotifier::DesktopNotifier(ActivateFn on_activate)
    : m_state(std::make_shared<State>(std::move(on_activate))) {}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::notify(const bridge::Notification& notification) {
    notify(notification, {});
}

void DesktopNotifier::notify(const bridge::Notification& notification, std::vector<Action> actions,
                             std::shared_ptr<Handle> handle, std::string_view category) {
    Outgoing outgoing{notification, std::move(actions), std::move(handle), std::string(category)};
    if (m_state->connection) {
        send(m_state, std::move(outgoing));
        return;
    }
    m_state->waiting.push_back(std::move(outgoing));
    if (!m_state->connecting) {
        m_state->connecting = true;
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_notifier_bus, new_weak_user_data(m_state));
    }
}

void DesktopNotifier::withdraw(const std::shared_ptr<Handle>& handle) {
    if (!handle) {
        return;
    }
    if (std::erase_if(m_state->waiting, [&](const Outgoing& outgoing) { return outgoing.handle == handle; }) >
        0) {
        return;
    }
    for (const auto& [id, raised] : m_state->custom) {
        if (raised.handle == handle) {
            close_notification(m_state, id);
            return;
        }
    }
    // Still on its way: closed as soon as the service tells its id.
    m_state->withdrawn.push_back(handle);
}

void DesktopNotifier::withdraw(std::string_view tag) {
    if (tag.empty()) {
        return;
    }
    std::erase_if(m_state->waiting, [&](const Outgoing& waiting) { return waiting.notification.tag == tag; });
    const auto it = m_state->tagged.find(tag);
    if (it == m_state->tagged.end()) {
        return;
    }
    auto& entry = it->second;
    if (entry.in_flight) {
        entry.next.reset();
        entry.withdraw = true;
        return;
    }
    if (entry.id != 0 && m_state->connection) {
        close_notification(m_state, std::exchange(entry.id, 0));
    }
}

} // namespace tessalune::services
