/*
 * Exports one tray item on the session bus and keeps it known to whichever watcher currently owns
 * the watcher's name. State holds everything the callbacks need; the item owns it, and each
 * callback has only a weak reference that it must check first. When a watcher appears, the item
 * registers and asks whether a host exists; the answer goes through set_host, which reports
 * changes to the owner. Setters change State first and then emit a signal, because hosts read the
 * values back through on_get_property.
 */
#include "shell/tray/status_notifier_item.hpp"

#include "assets/assets.hpp"
#include "support/callback_guard.hpp"
#include "support/dbus_call.hpp"
#include "support/dbus_subscription.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/weak_user_data.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace tessalune::shell::tray {

namespace {

constexpr std::string_view kItemInterfaceFile = "dbus/org.kde.StatusNotifierItem.xml";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

} // namespace

// Lives apart from the item so that D-Bus callbacks can refer to it weakly: a reply that comes
// after the item is gone finds no state and does nothing.
struct StatusNotifierItem::State {
    State(std::string path, ItemLook item_look, std::string text, Handlers item_handlers)
        : object_path(std::move(path)), look(std::move(item_look)), tooltip(std::move(text)),
          handlers(std::move(item_handlers)) {}

    // Also cleans up after an export that failed halfway. GLib never hands out 0 as an id, so a 0
    // here means that step was not reached or did not succeed. The connection is still held at
    // this point, since members are released only after this body has run.
    ~State() {
        host_subscription.reset();
        if (watch_id != 0) {
            g_bus_unwatch_name(watch_id);
        }
        if (connection && registration_id != 0) {
            g_dbus_connection_unregister_object(connection.get(), registration_id);
        }
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::string object_path;
    ItemLook look;
    std::string tooltip;
    Handlers handlers;
    bool attention = false;
    GObjectPtr<GDBusConnection> connection;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node_info;
    guint registration_id = 0;
    guint watch_id = 0;
    // Whether a host shows the icon, as far as the watcher has told.
    enum class Host { Unknown, Absent, Present } host = Host::Unknown;
    // Counts the watchers that appeared, so an answer from one that has gone since is dropped.
    unsigned watcher_generation = 0;
    DBusSubscription host_subscription;
};

namespace {

using State = StatusNotifierItem::State;

// Each registration and each call gets a reference of its own, so that each can be freed
// independently of the others.
gpointer weak_ref(const std::shared_ptr<State>& state) {
    return new_weak_user_data(state);
}

// Registrations whose callback may run many times peek at the reference and leave the freeing to
// free_weak_ref, which GLib calls when the registration ends. A call's reply comes once and has no
// such free function, so on_registered takes the reference instead.
constexpr auto free_weak_ref = free_weak_user_data<State>;
constexpr auto peek_weak_ref = peek_weak_user_data<State>;
constexpr auto take_weak_ref = take_weak_user_data<State>;

// Used for both the Status property and the NewStatus signal, so the two cannot disagree.
const char* status_text(const State& state) {
    return state.attention ? "NeedsAttention" : "Active";
}

// Gives null for a name it does not know, which on_get_property turns into a D-Bus error. A
// property added to the interface description therefore needs a branch here too, with a value of
// the declared type.
GVariant* property_value(const State& state, std::string_view name) {
    const auto& look = state.look;
    if (name == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
        return g_variant_new_string(look.item_id.c_str());
    }
    if (name == "Title") {
        return g_variant_new_string(look.title.c_str());
    }
    if (name == "Status") {
        return g_variant_new_string(status_text(state));
    }
    if (name == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (name == "IconName") {
        return g_variant_new_string(look.icon_name.c_str());
    }
    if (name == "IconPixmap") {
        return look.icons.to_variant();
    }
    // The interface declares these, so they need an answer: falling through to null would reach
    // the host as an error.
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "AttentionIconPixmap") {
        return look.attention_icons.to_variant();
    }
    if (name == "OverlayIconPixmap") {
        return TrayPixmaps().to_variant();
    }
    // The @ in the format takes the finished pixmap array as it is, and the result has the
    // declared type (sa(iiay)ss).
    if (name == "ToolTip") {
        // The text goes in the title: hosts show the title in bold and the body only below it.
        return g_variant_new("(s@a(iiay)ss)", look.icon_name.c_str(), look.icons.to_variant(),
                             state.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") {
        // False, so that hosts deliver a left click to Activate instead of opening the menu.
        return g_variant_new_boolean(FALSE);
    }
    if (name == "Menu") {
        return g_variant_new_object_path(look.menu_path.c_str());
    }
    return nullptr;
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
    // Stays null when the item is gone or the name is unknown. GDBus requires the error to be set
    // whenever null is returned, so both cases end in the same error below.
    GVariant* value = nullptr;
    guard_callback("Reading a tray icon property", [&] {
        if (auto state = peek_weak_ref(data)) {
            value = property_value(*state, property);
        }
    });
    if (value == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    }
    return value;
}

// The arguments are not looked at: the position of a click and the delta and orientation of a
// scroll are not passed on. The null reply is right only for methods without output arguments.
// Returning it also gives up the invocation, which must not be used afterwards.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    // The host gets its answer first: what the click does is none of its business.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    guard_callback("A click on the tray icon", [&] {
        // This local pointer keeps State, and with it the handler being called, alive until the
        // callback ends, even if the handler drops the icon.
        auto state = peek_weak_ref(data);
        if (!state || !state->handlers.on_icon_event) {
            return;
        }
        const std::string_view name(method);
        // ContextMenu has no test of its own: it is what remains when the other three names do not
        // match. A further method in the interface would be reported as ContextMenu until it gets
        // its own case.
        const auto event = name == "Activate"            ? IconEvent::LeftClick
                           : name == "SecondaryActivate" ? IconEvent::MiddleClick
                           : name == "Scroll"            ? IconEvent::Scroll
                                                         : IconEvent::ContextMenu;
        state->handlers.on_icon_event(event);
    });
}

// There is no setter, as the interface declares its properties read-only.
const GDBusInterfaceVTable kItemVTable = {on_method_call, on_get_property, nullptr, {}};

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    guard_callback("Registering the tray icon", [&] {
        // Taken before the reply is looked at, so the reference is released on success as well as
        // on failure. Success changes nothing here, because only ask_for_host tells whether the
        // icon is shown.
        auto state = take_weak_ref(data);
        const auto reply = finish_dbus_call(source, result);
        if (reply) {
            return;
        }
        const auto& error = reply.error();
        // A watcher that went away meanwhile is no fault: the next one to appear gets the icon.
        if (!state || g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
            g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED)) {
            return;
        }
        logging::warn(logging::Target::Desktop, fmt::format("The tray refused the icon: {}", error->message));
    });
}

// Registration by object path: the watcher pairs it with our connection's unique name, which
// every host supports and which lets one connection carry several items.
void register_with_watcher(const std::shared_ptr<State>& state) {
    // Without auto-start the call cannot launch a watcher by itself; the name watch reports one
    // when it comes. The timeout of -1 is GDBus's default.
    g_dbus_connection_call(state->connection.get(), kWatcherName, kWatcherPath, kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", state->object_path.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_registered,
                           weak_ref(state));
}

// Reports only real changes, with one subtlety: Unknown to Absent counts as a change, so the first
// answer reaches the owner even when it is false, while Absent to Absent stays silent. The new
// value is stored before the handler runs, so host_present() already agrees with it there.
void set_host(const std::shared_ptr<State>& state, State::Host host) {
    if (state->host == host) {
        return;
    }
    state->host = host;
    if (state->handlers.on_host_changed) {
        state->handlers.on_host_changed(host == State::Host::Present);
    }
}

// The question about the host, with the watcher it was put to.
struct HostQuestion {
    // Weak, so a pending question does not keep a removed item exported.
    std::weak_ptr<State> state;
    // The count when the question was sent. For example, a watcher appears (1) and is asked, then
    // vanishes (2): its late answer carries 1, does not match 2 and is dropped.
    unsigned generation = 0;
};

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
    // Owned from the first line, so the question is freed on every way out.
    std::unique_ptr<HostQuestion> question(static_cast<HostQuestion*>(data));
    GError* raw_error = nullptr;
    // The call must be finished even if the item is gone, since that collects the reply or error
    // to be freed. The two are wrapped only after this line, because it is what fills them in.
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
    GErrorPtr error(raw_error);
    GVariantPtr answer(reply);
    guard_callback("Asking the tray for its host", [&] {
        auto state = question->state.lock();
        if (!state || state->watcher_generation != question->generation) {
            return;
        }
        if (reply == nullptr) {
            // A watcher that went away has no host. One that cannot tell (an old watcher without
            // the property) runs inside a panel, which is its host.
            const bool gone = g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                              g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                              g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED);
            set_host(state, gone ? State::Host::Absent : State::Host::Present);
            return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // A property's value can arrive with any type inside the variant, and
        // g_variant_get_boolean may only be used on a boolean. Anything else counts as no host.
        const bool registered =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        set_host(state, registered ? State::Host::Present : State::Host::Absent);
    });
}

void ask_for_host(const std::shared_ptr<State>& state) {
    // Demanding the reply type (v) makes GDBus turn a reply of another shape into an error, so
    // on_host_answer can unpack it without checking. The HostQuestion passes to on_host_answer,
    // which frees it.
    g_dbus_connection_call(state->connection.get(), kWatcherName, kWatcherPath,
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           on_host_answer, new HostQuestion{state, state->watcher_generation});
}

// StatusNotifierHostRegistered, StatusNotifierHostUnregistered or a change of the watcher's
// properties: the answer is asked again rather than read from the signal, which not every
// watcher sends with the same meaning.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant*, gpointer data) {
    guard_callback("A change of the tray's host", [&] {
        const std::string_view name(signal);
        // The subscription matches every signal from the watcher's name and path, so others, such
        // as those about items coming and going, are filtered out here. The generation stays as it
        // is, because the watcher is still the same one.
        if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered" &&
            name != "PropertiesChanged") {
            return;
        }
        if (auto state = peek_weak_ref(data)) {
            ask_for_host(state);
        }
    });
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    guard_callback("Registering the tray icon", [&] {
        if (auto state = peek_weak_ref(data)) {
            // Raised before ask_for_host copies it into the question. Registering is repeated for
            // each watcher, since a new one knows nothing of what its predecessor was told.
            ++state->watcher_generation;
            register_with_watcher(state);
            ask_for_host(state);
        }
    });
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    guard_callback("Losing the tray", [&] {
        if (auto state = peek_weak_ref(data)) {
            // Without this, an answer still on its way from the old watcher could set the host
            // back to Present after it was set to Absent.
            ++state->watcher_generation;
            set_host(state, State::Host::Absent);
        }
    });
}

// The order matters: the object is registered before the name watch starts, so that a watcher
// hears of the path only when it can be read. After an error the caller drops the state, and its
// destructor undoes the steps that succeeded.
std::expected<void, std::string> export_item(const std::shared_ptr<State>& state) {
    GError* raw_error = nullptr;
    const std::string description(assets::file(kItemInterfaceFile));
    state->node_info.reset(g_dbus_node_info_new_for_xml(description.c_str(), &raw_error));
    GErrorPtr error(raw_error);
    if (!state->node_info) {
        return std::unexpected(fmt::format("invalid tray interface description: {}", error->message));
    }
    // Only the first interface in the description is exported. raw_error is still null here, as
    // GLib requires, because a failed parse has already returned.
    state->registration_id = g_dbus_connection_register_object(
        state->connection.get(), state->object_path.c_str(), state->node_info->interfaces[0], &kItemVTable,
        weak_ref(state), free_weak_ref, &raw_error);
    error.reset(raw_error);
    if (state->registration_id == 0) {
        return std::unexpected(fmt::format("failed to export the tray icon: {}", error->message));
    }
    auto* bus = state->connection.get();
    // The null interface and member match any, so one subscription covers both the watcher's own
    // signals and PropertiesChanged, which belongs to the standard properties interface.
    state->host_subscription = DBusSubscription(
        bus, g_dbus_connection_signal_subscribe(bus, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, weak_ref(state),
                                                free_weak_ref));
    // Called at once with what holds now (a watcher or none), and again at every change.
    state->watch_id =
        g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                       on_watcher_vanished, weak_ref(state), free_weak_ref);
    return {};
}

// Takes over the floating parameters on both paths. Sending consumes them; without an exported
// object, the else branch sinks and releases them, as for the NewStatus argument of an item that
// has no bus. A failed send is logged and goes no further.
void emit_item_signal(const State& state, const char* signal, GVariant* parameters) {
    if (state.registration_id != 0) {
        GError* raw_error = nullptr;
        if (!g_dbus_connection_emit_signal(state.connection.get(), nullptr, state.object_path.c_str(),
                                           kItemInterface, signal, parameters, &raw_error)) {
            const GErrorPtr error(raw_error);
            logging::warn(logging::Target::Desktop, fmt::format("The tray's {} signal was not sent: {}",
                                                                signal, error ? error->message : "unknown"));
        }
    } else if (parameters != nullptr) {
        g_variant_unref(g_variant_ref_sink(parameters));
    }
}

} // namespace

std::expected<std::unique_ptr<StatusNotifierItem>, std::string>
StatusNotifierItem::create(GDBusConnection* connection, std::string object_path, ItemLook look,
                           std::string tooltip, Handlers handlers) {
    // Checked once, at creation: a later change of icon theme does not bring the name back or
    // remove it.
    if (!look.icon_name.empty() &&
        !gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), look.icon_name.c_str())) {
        // Hosts that prefer names would draw nothing.
        look.icon_name.clear();
    }
    auto state = std::make_shared<State>(std::move(object_path), std::move(look), std::move(tooltip),
                                         std::move(handlers));
    // The handler runs before create() returns, so it cannot count on having the item yet.
    if (connection == nullptr) {
        // Without a session bus no tray can show the icon, now or later.
        set_host(state, State::Host::Absent);
    } else {
        // Has to be set before export_item, which reads the connection from the state.
        state->connection = retain(connection);
        if (auto exported = export_item(state); !exported) {
            return std::unexpected(exported.error());
        }
    }
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

StatusNotifierItem::StatusNotifierItem(std::shared_ptr<State> state) : m_state(std::move(state)) {}

// Releasing m_state normally runs State's destructor at once; if a callback holds the state at
// that moment, it runs when that callback lets go.
StatusNotifierItem::~StatusNotifierItem() = default;

// NewToolTip carries no text: hosts answer it by reading the ToolTip property, so the text must be
// stored first.
void StatusNotifierItem::set_tooltip(std::string_view text) {
    m_state->tooltip = text;
    emit_item_signal(*m_state, "NewToolTip", nullptr);
}

const std::string& StatusNotifierItem::tooltip() const {
    return m_state->tooltip;
}

void StatusNotifierItem::set_attention(bool needs_attention) {
    if (m_state->attention == needs_attention) {
        return;
    }
    // Changed before the signals, because status_text reads it: with true, NewStatus carries
    // "NeedsAttention". NewAttentionIcon carries nothing and only prompts hosts to read the image.
    m_state->attention = needs_attention;
    emit_item_signal(*m_state, "NewAttentionIcon", nullptr);
    emit_item_signal(*m_state, "NewStatus", g_variant_new("(s)", status_text(*m_state)));
}

bool StatusNotifierItem::needs_attention() const {
    return m_state->attention;
}

bool StatusNotifierItem::host_present() const {
    // Unknown counts as not present, so this is false before the first answer too.
    return m_state->host == State::Host::Present;
}

const std::string& StatusNotifierItem::object_path() const {
    return m_state->object_path;
}

} // namespace tessalune::shell::tray
