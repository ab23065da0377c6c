#pragma once

#include "shell/tray/tray_icon.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::shell::tray {

// The tray icon's menu over the dbusmenu protocol: one labelled item per entry, served by
// libdbusmenu-glib on the process's session-bus connection. A click on an item calls the
// handler with the entry's id on the UI thread. UI thread only.
class TrayMenu {
public:
    using Handler = std::function<void(std::string_view id)>;

    static std::expected<std::unique_ptr<TrayMenu>, std::string> create(std::vector<MenuItem> entries,
                                                                        Handler on_activated);

    // Disconnects the items' handlers, then unexports the menu; late clicks find nothing.
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    // Exports the menu at path, where the item's Menu property points hosts.
    std::expected<void, std::string> serve(const std::string& path);

    struct State;

private:
    explicit TrayMenu(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::shell::tray
