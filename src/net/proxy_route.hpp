#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessalune::net {

// How one request leaves the machine: straight to its server, or through one proxy.
struct ProxyRoute {
    // The proxy as curl takes it, credentials included; empty for a direct connection.
    std::string url;
    // The same proxy without credentials ("socks5h://127.0.0.1:1080"), the only form that may
    // appear in an error text or a log line. Empty for a direct connection.
    std::string shown;

    bool is_direct() const { return url.empty(); }
    friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

using ProxyRouteResult = std::expected<ProxyRoute, std::string>;

// What one answer of GLib's proxy resolver means for curl: "direct://" is a direct connection;
// "http://" and "https://" proxies stay as they are; SOCKS answers ("socks://", "socks5://",
// "socks4://", ...) become the forms in which the proxy itself looks up host names (socks5h,
// socks4a), so no name of a server the user reaches through the proxy is ever resolved here.
// Any other answer is an error, never a direct connection. Error texts never repeat the answer,
// which may hold a password.
ProxyRouteResult route_from_proxy_uri(std::string_view uri);

} // namespace tessalune::net
