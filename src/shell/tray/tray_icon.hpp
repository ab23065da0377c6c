#pragma once

#include "bridge/app_handle.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::shell::tray {

struct MenuItem {
    std::string id;
    std::string text;
};

// What the tray host reported. Hosts send Activate for a left click and SecondaryActivate for
// a middle click.
enum class IconEvent { LeftClick, MiddleClick, Scroll, ContextMenu };

// Straight RGBA pixels, row by row without padding.
struct IconImage {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;
};

struct TrayOptions {
    // The key of the icon in the shell's registry.
    std::string id;
    // The identifier tray hosts remember the item by.
    std::string item_id;
    std::string title;
    // The icon at the sizes it comes in, and the same for the attention state (unread
    // messages); hosts pick the size that fits their panel.
    std::vector<IconImage> icons;
    std::vector<IconImage> attention_icons;
    // A themed icon name, advertised only when the current icon theme has it; hosts that
    // prefer names then draw it at their own size.
    std::string icon_name;
    std::string tooltip;
    std::vector<MenuItem> menu;
    // Called on the UI thread with the id of the activated menu item.
    std::function<void(std::string_view)> on_menu_event;
    // Called on the UI thread for every click or scroll the host reports on the icon.
    std::function<void(IconEvent)> on_icon_event;
    // Called on the UI thread when it becomes known whether a tray host shows the icon: once
    // when the first answer arrives, then whenever a host appears or goes away.
    std::function<void(bool shown)> on_host_changed;
};

class StatusNotifierItem;
class TrayMenu;

// One icon in the desktop's tray: a StatusNotifierItem of our own on the session bus
// (status_notifier_item.hpp), with its menu served over the dbusmenu protocol (tray_menu.hpp) and
// its images at every size in the protocol's form (tray_pixmaps.hpp). UI thread only.
class TrayIcon : public bridge::TrayController {
public:
    // A null connection (no session bus) gives an icon that only keeps its state.
    static std::expected<std::unique_ptr<TrayIcon>, std::string> create(GDBusConnection* connection,
                                                                        TrayOptions options);

    // Unexports the item, then its menu; late replies find nothing.
    ~TrayIcon() override;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    void set_tooltip(std::string_view text) override;
    // NeedsAttention with the attention image, or back to Active; hosts are told of a change.
    void set_attention(bool needs_attention);
    bool needs_attention() const;

    const std::string& id() const;
    const std::string& tooltip() const;
    // Whether a tray host is known to show the icon: false until the watcher has answered, and
    // false without a session bus or a watcher.
    bool host_present() const;
    // Where the item and its menu live on the application's connection.
    const std::string& object_path() const;
    const std::string& menu_path() const;

private:
    TrayIcon(std::string id, std::string menu_path, std::unique_ptr<TrayMenu> menu,
             std::unique_ptr<StatusNotifierItem> item);

    std::string m_id;
    std::string m_menu_path;
    // The item goes first: no host is pointed at the menu once the menu is gone.
    std::unique_ptr<TrayMenu> m_menu;
    std::unique_ptr<StatusNotifierItem> m_item;
};

} // namespace tessalune::shell::tray
