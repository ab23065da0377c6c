/*
 * Builds a dbusmenu item tree from the entries and exports it on the session bus, turning a click
 * on an item into a call of one handler. The tree is complete before create returns, and serve
 * then attaches it to a server. The shared state owns the entries, items, connections and server,
 * while signal handlers reach it only through weak references, so a click after the menu is gone
 * does nothing.
 */
#include "shell/tray/tray_menu.hpp"

#include "support/callback_guard.hpp"
#include "support/gobject_ptr.hpp"

#include <fmt/format.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace tessalune::shell::tray {

struct TrayMenu::State {
    State(std::vector<MenuItem> menu_entries, Handler handler)
        : entries(std::move(menu_entries)), on_activated(std::move(handler)) {}

    ~State() {
        // The items' handlers go before the items, and the server unexports the menu.
        item_connections.clear();
        server.reset();
        root.reset();
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Signal handlers find their entry by index, so order and length must stay fixed once create
    // has connected the items.
    std::vector<MenuItem> entries;
    Handler on_activated;
    GObjectPtr<DbusmenuMenuitem> root;
    GObjectPtr<DbusmenuServer> server;
    std::vector<SignalConnection> item_connections;
};

namespace {

// Weak, because the state owns the root, the root its items and the items these closures: a strong
// pointer would close a cycle and ~State would never run.
struct MenuEntryRef {
    std::weak_ptr<TrayMenu::State> state;
    std::size_t index = 0;
};

// GLib calls this when it is done with the closure, after a disconnection or when the item itself
// goes.
void free_menu_entry_ref(gpointer data, GClosure*) {
    delete static_cast<MenuEntryRef*>(data);
}

void on_menu_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    guard_callback("A tray menu item", [&] {
        const auto& ref = *static_cast<MenuEntryRef*>(data);
        // Locking keeps the state, and the handler stored in it, alive until the call returns,
        // even if the handler destroys the menu.
        auto state = ref.state.lock();
        if (!state || !state->on_activated) {
            return;
        }
        // A copy: the handler may end the application and with it this menu.
        const auto id = state->entries[ref.index].id;
        state->on_activated(id);
    });
}

} // namespace

std::expected<std::unique_ptr<TrayMenu>, std::string> TrayMenu::create(std::vector<MenuItem> entries,
                                                                       Handler on_activated) {
    auto state = std::make_shared<State>(std::move(entries), std::move(on_activated));
    state->root = adopt(dbusmenu_menuitem_new());
    if (!state->root) {
        return std::unexpected(std::string("failed to build the tray menu"));
    }
    dbusmenu_menuitem_property_set(state->root.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                   DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (std::size_t index = 0; index < state->entries.size(); ++index) {
        const auto& entry = state->entries[index];
        auto item = adopt(dbusmenu_menuitem_new());
        if (!item) {
            // The closures hold only weak references, so returning destroys the state and the
            // items built so far.
            return std::unexpected(fmt::format("failed to build the tray menu item \"{}\"", entry.id));
        }
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
        // The closure owns the new reference from here on; with the entries show and quit, a click
        // on quit arrives with index 1.
        const gulong handler = g_signal_connect_data(
            item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item_activated),
            new MenuEntryRef{state, index}, free_menu_entry_ref, GConnectFlags{});
        state->item_connections.emplace_back(item.get(), handler);
        // The parent takes a reference of its own.
        if (!dbusmenu_menuitem_child_append(state->root.get(), item.get())) {
            return std::unexpected(fmt::format("failed to add the tray menu item \"{}\"", entry.id));
        }
    }
    return std::unique_ptr<TrayMenu>(new TrayMenu(std::move(state)));
}

TrayMenu::TrayMenu(std::shared_ptr<State> state) : m_state(std::move(state)) {}

TrayMenu::~TrayMenu() = default;

std::expected<void, std::string> TrayMenu::serve(const std::string& path) {
    // The menu server takes the session bus connection of the process, the one the
    // application's connection is.
    m_state->server = adopt(dbusmenu_server_new(path.c_str()));
    if (!m_state->server) {
        return std::unexpected(std::string("failed to export the tray menu"));
    }
    // The items were all added in create, so the server gets the whole menu at once.
    dbusmenu_server_set_root(m_state->server.get(), m_state->root.get());
    return {};
}

} // namespace tessalune::shell::tray
