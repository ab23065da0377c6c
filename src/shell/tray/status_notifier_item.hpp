#pragma once

#include "shell/tray/tray_icon.hpp"
#include "shell/tray/tray_pixmaps.hpp"

#include <expected>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <string_view>

namespace tessalune::shell::tray {

// What the item shows hosts, beside the tooltip and the attention state that change later.
struct ItemLook {
    // The identifier tray hosts remember the item by.
    std::string item_id;
    std::string title;
    // Advertised only when the current icon theme has it.
    std::string icon_name;
    TrayPixmaps icons;
    TrayPixmaps attention_icons;
    // Where the item's menu is served.
    std::string menu_path;
};

// The tray icon's StatusNotifierItem on the session bus (interface dbus/org.kde.StatusNotifierItem.xml,
// embedded at build time).
//
// The item is exported at creation (no round trip), then registered with the
// org.kde.StatusNotifierWatcher once its bus name is owned, and registered again whenever a
// watcher appears, as when a panel restarts. Without a watcher the item exists but nothing
// shows it; that is normal on desktops without a tray and is not reported as a fault. Whether a
// host shows the icon is tracked: the watcher's IsStatusNotifierHostRegistered, asked when the
// watcher appears and again when it announces a host, and the watcher's own disappearance.
// Every D-Bus call is asynchronous and every reply or request runs on the UI thread, whose main
// context owns the objects. UI thread only.
class StatusNotifierItem {
public:
    struct Handlers {
        // Every click or scroll the host reports on the icon.
        std::function<void(IconEvent)> on_icon_event;
        // Whether a tray host shows the icon: once when the first answer arrives, then whenever a
        // host appears or goes away.
        std::function<void(bool shown)> on_host_changed;
    };

    // A null connection (no session bus) gives an item that only keeps its state; its owner is
    // told at once that no host shows it.
    static std::expected<std::unique_ptr<StatusNotifierItem>, std::string>
    create(GDBusConnection* connection, std::string object_path, ItemLook look, std::string tooltip,
           Handlers handlers);

    // Unexports the item and stops watching the tray; late replies find nothing.
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Hosts are told with NewToolTip; a failed send only leaves the old text showing.
    void set_tooltip(std::string_view text);
    const std::string& tooltip() const;
    // NeedsAttention with the attention image, or back to Active; hosts are told of a change.
    void set_attention(bool needs_attention);
    bool needs_attention() const;
    bool host_present() const;
    const std::string& object_path() const;

    struct State;

private:
    explicit StatusNotifierItem(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::shell::tray
