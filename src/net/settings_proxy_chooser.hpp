#pragma once

#include "net/proxy_chooser.hpp"
#include "settings/settings_store.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessalune::net {

// The proxy a manual setting names, as the URI the web view and GLib take ("http://host:port",
// "socks5://host:port"; an IPv6 address in brackets). nullopt when the setting is not manual, and
// when its host or port cannot make one: a host with characters that would change what the URI
// says (spaces, "/", "@", "#", "?", "[", "]" outside an address), or port 0.
std::optional<std::string> manual_proxy_uri(const settings::ProxySetting& setting);

// The application's own proxy setting, read for each request: "none" is a direct connection,
// "manual" the proxy it names (a SOCKS5 proxy looks host names up itself), and "the desktop's
// settings" defers to the desktop chooser. A manual setting that names no usable proxy is an
// error, never a direct connection.
class SettingsProxyChooser final : public ProxyChooser {
public:
    SettingsProxyChooser(std::function<settings::ProxySetting()> setting,
                         std::shared_ptr<const ProxyChooser> desktop);

    asio::awaitable<ProxyRouteResult> route_for(const std::string& url) const override;

private:
    std::function<settings::ProxySetting()> m_setting;
    std::shared_ptr<const ProxyChooser> m_desktop;
};

} // namespace tessalune::net
