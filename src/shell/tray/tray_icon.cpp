// The tray icon is one unit although it is longer than the shell's other files: the item's
// D-Bus object, the watch for a tray host and the menu all work on one State whose lifetime the
// callbacks share through weak references; split, each part would need that State's insides.
#include "shell/tray/tray_icon.hpp"

#include "shell/tray/status_notifier_item_xml.hpp"
#include "support/callback_guard.hpp"
#include "support/dbus_subscription.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/weak_user_data.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace tessalune::shell::tray {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// An object path element may hold only letters, digits and underscores.
std::string path_element(std::string_view id) {
    std::string element(id);
    for (char& c : element) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) {
            c = '_';
        }
    }
    return element;
}

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};

} // namespace

struct TrayIcon::State {
    explicit State(TrayOptions tray_options)
        : options(std::move(tray_options)), tooltip(options.tooltip),
          object_path("/StatusNotifierItem/" + path_element(options.id)), menu_path(object_path + "/Menu") {}

    ~State() {
        host_subscription.reset();
        if (watch_id != 0) {
            g_bus_unwatch_name(watch_id);
        }
        if (connection && registration_id != 0) {
            g_dbus_connection_unregister_object(connection.get(), registration_id);
        }
        // The menu items' handlers go before the items, and the server unexports the menu.
        item_connections.clear();
        server.reset();
        root.reset();
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    TrayOptions options;
    std::string tooltip;
    std::string object_path;
    std::string menu_path;
    std::string icon_name;
    // The images as the protocol carries them, beside their sizes in options.
    std::vector<std::vector<std::uint8_t>> pixmaps;
    std::vector<std::vector<std::uint8_t>> attention_pixmaps;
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
    GObjectPtr<DbusmenuMenuitem> root;
    GObjectPtr<DbusmenuServer> server;
    std::vector<SignalConnection> item_connections;
};

namespace {

using State = TrayIcon::State;

gpointer weak_ref(const std::shared_ptr<State>& state) {
    return new_weak_user_data(state);
}

constexpr auto free_weak_ref = free_weak_user_data<State>;
constexpr auto peek_weak_ref = peek_weak_user_data<State>;
constexpr auto take_weak_ref = take_weak_user_data<State>;

GVariant* pixmap_array(const std::vector<IconImage>& images,
                       const std::vector<std::vector<std::uint8_t>>& pixels) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (std::size_t i = 0; i < images.size(); ++i) {
        g_variant_builder_add(
            &builder, "(ii@ay)", images[i].width, images[i].height,
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels[i].data(), pixels[i].size(), 1));
    }
    return g_variant_builder_end(&builder);
}

GVariant* pixmaps(const State& state) {
    return pixmap_array(state.options.icons, state.pixmaps);
}

GVariant* attention_pixmaps(const State& state) {
    return pixmap_array(state.options.attention_icons, state.attention_pixmaps);
}

GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

const char* status_text(const State& state) {
    return state.attention ? "NeedsAttention" : "Active";
}

GVariant* property_value(const State& state, std::string_view name) {
    if (name == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
        return g_variant_new_string(state.options.item_id.c_str());
    }
    if (name == "Title") {
        return g_variant_new_string(state.options.title.c_str());
    }
    if (name == "Status") {
        return g_variant_new_string(status_text(state));
    }
    if (name == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (name == "IconName") {
        return g_variant_new_string(state.icon_name.c_str());
    }
    if (name == "IconPixmap") {
        return pixmaps(state);
    }
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (name == "AttentionIconPixmap") {
        return attention_pixmaps(state);
    }
    if (name == "OverlayIconPixmap") {
        return no_pixmaps();
    }
    if (name == "ToolTip") {
        // The text goes in the title: hosts show the title in bold and the body only below it.
        return g_variant_new("(s@a(iiay)ss)", state.icon_name.c_str(), pixmaps(state), state.tooltip.c_str(),
                             "");
    }
    if (name == "ItemIsMenu") {
        // False, so that hosts deliver a left click to Activate instead of opening the menu.
        return g_variant_new_boolean(FALSE);
    }
    if (name == "Menu") {
        return g_variant_new_object_path(state.menu_path.c_str());
    }
    return nullptr;
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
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

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    // The host gets its answer first: what the click does is none of its business.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    guard_callback("A click on the tray icon", [&] {
        auto state = peek_weak_ref(data);
        if (!state || !state->options.on_icon_event) {
            return;
        }
        const std::string_view name(method);
        const auto event = name == "Activate"            ? IconEvent::LeftClick
                           : name == "SecondaryActivate" ? IconEvent::MiddleClick
                           : name == "Scroll"            ? IconEvent::Scroll
                                                         : IconEvent::ContextMenu;
        state->options.on_icon_event(event);
    });
}

const GDBusInterfaceVTable kItemVTable = {on_method_call, on_get_property, nullptr, {}};

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    guard_callback("Registering the tray icon", [&] {
        auto state = take_weak_ref(data);
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return;
        }
        // A watcher that went away meanwhile is no fault: the next one to appear gets the icon.
        if (!state || g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
            g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CLOSED)) {
            return;
        }
        logging::warn(logging::Target::Desktop, fmt::format("The tray refused the icon: {}",
                                                            error ? error->message : "no reason given"));
    });
}

// Registration by object path: the watcher pairs it with our connection's unique name, which
// every host supports and which lets one connection carry several items.
void register_with_watcher(const std::shared_ptr<State>& state) {
    g_dbus_connection_call(state->connection.get(), kWatcherName, kWatcherPath, kWatcherInterface,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", state->object_path.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_registered,
                           weak_ref(state));
}

void set_host(const std::shared_ptr<State>& state, State::Host host) {
    if (state->host == host) {
        return;
    }
    state->host = host;
    if (state->options.on_host_changed) {
        state->options.on_host_changed(host == State::Host::Present);
    }
}

// The question about the host, with the watcher it was put to.
struct HostQuestion {
    std::weak_ptr<State> state;
    unsigned generation = 0;
};

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HostQuestion> question(static_cast<HostQuestion*>(data));
    GError* raw_error = nullptr;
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
        const bool registered =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        set_host(state, registered ? State::Host::Present : State::Host::Absent);
    });
}

void ask_for_host(const std::shared_ptr<State>& state) {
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
            ++state->watcher_generation;
            register_with_watcher(state);
            ask_for_host(state);
        }
    });
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    guard_callback("Losing the tray", [&] {
        if (auto state = peek_weak_ref(data)) {
            ++state->watcher_generation;
            set_host(state, State::Host::Absent);
        }
    });
}

struct ItemRef {
    std::weak_ptr<State> state;
    std::size_t index = 0;
};

void free_item_ref(gpointer data, GClosure*) {
    delete static_cast<ItemRef*>(data);
}

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    guard_callback("A tray menu item", [&] {
        const auto& ref = *static_cast<ItemRef*>(data);
        auto state = ref.state.lock();
        if (!state || !state->options.on_menu_event) {
            return;
        }
        // A copy: the handler may end the application and with it this icon.
        const auto id = state->options.menu[ref.index].id;
        state->options.on_menu_event(id);
    });
}

std::expected<void, std::string> build_menu(const std::shared_ptr<State>& state) {
    state->root = adopt(dbusmenu_menuitem_new());
    if (!state->root) {
        return std::unexpected(std::string("failed to build the tray menu"));
    }
    dbusmenu_menuitem_property_set(state->root.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (std::size_t index = 0; index < state->options.menu.size(); ++index) {
        const auto& entry = state->options.menu[index];
        auto item = adopt(dbusmenu_menuitem_new());
        if (!item) {
            return std::unexpected(fmt::format("failed to build the tray menu item \"{}\"", entry.id));
        }
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
        const gulong handler = g_signal_connect_data(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                                     G_CALLBACK(on_item_activated), new ItemRef{state, index},
                                                     free_item_ref, GConnectFlags{});
        state->item_connections.emplace_back(item.get(), handler);
        // The parent takes a reference of its own.
        if (!dbusmenu_menuitem_child_append(state->root.get(), item.get())) {
            return std::unexpected(fmt::format("failed to add the tray menu item \"{}\"", entry.id));
        }
    }
    return {};
}

std::expected<void, std::string> export_item(const std::shared_ptr<State>& state) {
    GError* raw_error = nullptr;
    state->node_info.reset(g_dbus_node_info_new_for_xml(kStatusNotifierItemXml.data(), &raw_error));
    GErrorPtr error(raw_error);
    if (!state->node_info) {
        return std::unexpected(fmt::format("invalid tray interface description: {}", error->message));
    }
    state->registration_id = g_dbus_connection_register_object(
        state->connection.get(), state->object_path.c_str(), state->node_info->interfaces[0], &kItemVTable,
        weak_ref(state), free_weak_ref, &raw_error);
    error.reset(raw_error);
    if (state->registration_id == 0) {
        return std::unexpected(fmt::format("failed to export the tray icon: {}", error->message));
    }
    // The menu server takes the session bus connection of the process, the one the
    // application's connection is.
    state->server = adopt(dbusmenu_server_new(state->menu_path.c_str()));
    if (!state->server) {
        return std::unexpected(std::string("failed to export the tray menu"));
    }
    dbusmenu_server_set_root(state->server.get(), state->root.get());
    auto* bus = state->connection.get();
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

} // namespace

std::vector<std::uint8_t> to_network_argb(std::span<const std::uint8_t> rgba) {
    std::vector<std::uint8_t> argb(rgba.size() / 4 * 4);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        argb[i] = rgba[i + 3];
        argb[i + 1] = rgba[i];
        argb[i + 2] = rgba[i + 1];
        argb[i + 3] = rgba[i + 2];
    }
    return argb;
}

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(GDBusConnection* connection,
                                                                       TrayOptions options) {
    if (options.id.empty()) {
        return std::unexpected(std::string("a tray icon needs an identifier"));
    }
    const auto well_formed = [](const IconImage& image) {
        return image.width > 0 && image.height > 0 &&
               image.rgba.size() ==
                   static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
    };
    if (options.icons.empty() || !std::ranges::all_of(options.icons, well_formed) ||
        !std::ranges::all_of(options.attention_icons, well_formed)) {
        return std::unexpected(fmt::format("the image of tray icon \"{}\" is malformed", options.id));
    }
    auto state = std::make_shared<State>(std::move(options));
    for (const auto& image : state->options.icons) {
        state->pixmaps.push_back(to_network_argb(image.rgba));
    }
    for (const auto& image : state->options.attention_icons) {
        state->attention_pixmaps.push_back(to_network_argb(image.rgba));
    }
    const auto& name = state->options.icon_name;
    if (!name.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) {
        state->icon_name = name;
    }
    if (auto built = build_menu(state); !built) {
        return std::unexpected(built.error());
    }
    if (connection == nullptr) {
        // Without a session bus no tray can show the icon, now or later.
        set_host(state, State::Host::Absent);
    } else {
        state->connection = retain(connection);
        if (auto exported = export_item(state); !exported) {
            return std::unexpected(exported.error());
        }
    }
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(state)));
}

TrayIcon::TrayIcon(std::shared_ptr<State> state) : m_state(std::move(state)) {}

TrayIcon::~TrayIcon() = default;

void TrayIcon::set_tooltip(std::string_view text) {
    m_state->tooltip = text;
    if (m_state->registration_id != 0) {
        // Hosts read the new value when told; a failed send only leaves the old text showing.
        g_dbus_connection_emit_signal(m_state->connection.get(), nullptr, m_state->object_path.c_str(),
                                      kItemInterface, "NewToolTip", nullptr, nullptr);
    }
}

void TrayIcon::set_attention(bool needs_attention) {
    if (m_state->attention == needs_attention) {
        return;
    }
    m_state->attention = needs_attention;
    if (m_state->registration_id != 0) {
        auto* bus = m_state->connection.get();
        const auto* path = m_state->object_path.c_str();
        g_dbus_connection_emit_signal(bus, nullptr, path, kItemInterface, "NewAttentionIcon", nullptr,
                                      nullptr);
        g_dbus_connection_emit_signal(bus, nullptr, path, kItemInterface, "NewStatus",
                                      g_variant_new("(s)", status_text(*m_state)), nullptr);
    }
}

bool TrayIcon::needs_attention() const {
    return m_state->attention;
}

const std::string& TrayIcon::id() const {
    return m_state->options.id;
}

const std::string& TrayIcon::tooltip() const {
    return m_state->tooltip;
}

bool TrayIcon::host_present() const {
    return m_state->host == State::Host::Present;
}

const std::string& TrayIcon::object_path() const {
    return m_state->object_path;
}

const std::string& TrayIcon::menu_path() const {
    return m_state->menu_path;
}

} // namespace tessalune::shell::tray
