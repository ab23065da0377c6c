/*
 * Picks the route for a request from the application's proxy setting, which a callback fetches
 * anew on each call. With no proxy the result is a default route, a manual proxy is checked and
 * written as a URI that is then parsed into a route, and the desktop mode is passed to the wrapped
 * chooser.
 */
#include "net/settings_proxy_chooser.hpp"

#include <fmt/format.h>
#include <string_view>
#include <utility>

namespace tessalune::net {

namespace {

bool is_ipv6_address(std::string_view host) {
    return host.find(':') != std::string_view::npos &&
           host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

} // namespace

std::optional<std::string> manual_proxy_uri(const settings::ProxySetting& setting) {
    if (setting.mode != settings::ProxyMode::Manual || setting.host.empty() || setting.port == 0) {
        return std::nullopt;
    }
    const std::string_view scheme = setting.type == settings::ProxyType::Socks5 ? "socks5" : "http";
    if (is_ipv6_address(setting.host)) {
        return fmt::format("{}://[{}]:{}", scheme, setting.host, setting.port);
    }
    // Unsigned, because a byte of 0x80 or above in a signed char would be negative and be refused
    // as a control character.
    for (const unsigned char c : setting.host) {
        if (c <= ' ' || c == 0x7f ||
            std::string_view("/@#?[]:\\%").find(static_cast<char>(c)) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    return fmt::format("{}://{}:{}", scheme, setting.host, setting.port);
}

SettingsProxyChooser::SettingsProxyChooser(std::function<settings::ProxySetting()> setting,
                                           std::shared_ptr<const ProxyChooser> desktop)
    : m_setting(std::move(setting)), m_desktop(std::move(desktop)) {}

asio::awaitable<ProxyRouteResult> SettingsProxyChooser::route_for(const std::string& url) const {
    const auto setting = m_setting();
    switch (setting.mode) {
    case settings::ProxyMode::None:
        co_return ProxyRoute{};
    case settings::ProxyMode::Manual: {
        const auto uri = manual_proxy_uri(setting);
        if (!uri) {
            co_return std::unexpected(std::string("the proxy in the settings is incomplete or malformed"));
        }
        co_return route_from_proxy_uri(*uri);
    }
    case settings::ProxyMode::Desktop:
        break;
    }
    // The URL is copied: the desktop chooser reads it after its first suspension.
    const std::string copied = url;
    co_return co_await m_desktop->route_for(copied);
}

} // namespace tessalune::net
