/*
 * Builds a tray icon from its options and ties together its two halves, the menu and the item.
 * create() checks the input, converts the images, serves the menu and then exports the item, and
 * the first failure ends it with an error text. Afterwards the item holds the tooltip, attention
 * and host state, and TrayIcon passes calls on to it.
 */
#include "shell/tray/tray_icon.hpp"

#include "shell/tray/status_notifier_item.hpp"
#include "shell/tray/tray_menu.hpp"
#include "shell/tray/tray_pixmaps.hpp"

#include <fmt/format.h>

namespace tessalune::shell::tray {

namespace {

// An object path element may hold only letters, digits and underscores.
std::string path_element(std::string_view id) {
    std::string element(id);
    // Works byte by byte: "chat-main 2" becomes "chat_main_2", and a letter such as é, two bytes
    // in UTF-8, becomes two underscores. Ids used on one connection must therefore still differ
    // after this step.
    for (char& c : element) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) {
            c = '_';
        }
    }
    return element;
}

} // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(GDBusConnection* connection,
                                                                       TrayOptions options) {
    // An empty id would leave the object path ending in a slash, which D-Bus does not allow.
    if (options.id.empty()) {
        return std::unexpected(std::string("a tray icon needs an identifier"));
    }
    auto icons = TrayPixmaps::from(options.icons);
    auto attention_icons = TrayPixmaps::from(options.attention_icons);
    // An empty icon list is refused here directly, while an empty attention list is left to
    // TrayPixmaps::from to judge.
    if (options.icons.empty() || !icons || !attention_icons) {
        return std::unexpected(fmt::format("the image of tray icon \"{}\" is malformed", options.id));
    }
    const auto object_path = "/StatusNotifierItem/" + path_element(options.id);
    const auto menu_path = object_path + "/Menu";
    // The options are moved out piece by piece from here on. Their id is moved last, when nothing
    // reads it any more.
    auto menu = TrayMenu::create(std::move(options.menu), std::move(options.on_menu_event));
    if (!menu) {
        return std::unexpected(menu.error());
    }
    if (connection != nullptr) {
        // Served before the item exists, so no host is ever pointed at a menu that is not there.
        if (auto served = (*menu)->serve(menu_path); !served) {
            return std::unexpected(served.error());
        }
    }
    ItemLook look{std::move(options.item_id), std::move(options.title),    std::move(options.icon_name),
                  std::move(*icons),          std::move(*attention_icons), menu_path};
    auto item =
        StatusNotifierItem::create(connection, object_path, std::move(look), std::move(options.tooltip),
                                   {std::move(options.on_icon_event), std::move(options.on_host_changed)});
    if (!item) {
        return std::unexpected(item.error());
    }
    // Uses new because the constructor is private and out of reach for std::make_unique.
    return std::unique_ptr<TrayIcon>(
        new TrayIcon(std::move(options.id), menu_path, std::move(*menu), std::move(*item)));
}

TrayIcon::TrayIcon(std::string id, std::string menu_path, std::unique_ptr<TrayMenu> menu,
                   std::unique_ptr<StatusNotifierItem> item)
    : m_id(std::move(id)), m_menu_path(std::move(menu_path)), m_menu(std::move(menu)),
      m_item(std::move(item)) {}

// Defined here, where TrayMenu and StatusNotifierItem are complete types; the header only declares
// them, and unique_ptr needs the full type to delete its object.
TrayIcon::~TrayIcon() = default;

void TrayIcon::set_tooltip(std::string_view text) {
    m_item->set_tooltip(text);
}

void TrayIcon::set_attention(bool needs_attention) {
    m_item->set_attention(needs_attention);
}

bool TrayIcon::needs_attention() const {
    return m_item->needs_attention();
}

const std::string& TrayIcon::id() const {
    return m_id;
}

const std::string& TrayIcon::tooltip() const {
    return m_item->tooltip();
}

bool TrayIcon::host_present() const {
    return m_item->host_present();
}

const std::string& TrayIcon::object_path() const {
    return m_item->object_path();
}

const std::string& TrayIcon::menu_path() const {
    return m_menu_path;
}

} // namespace tessalune::shell::tray
