#include "net/proxy_route.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>

namespace tessalune::net {

namespace {

struct GUriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

struct ProxyKind {
    std::string_view answer;
    // The scheme curl is given.
    std::string_view curl;
    // The port when the answer names none: the one the scheme is known by.
    int default_port;
};

// "socks" alone is GLib's "any SOCKS version"; curl needs one, and version 5 with names left to
// the proxy is what every SOCKS proxy in use today speaks. Version 4 cannot carry a name, so
// its answer becomes 4a, which can.
constexpr std::array kProxyKinds{
    ProxyKind{"http", "http", 80},         ProxyKind{"https", "https", 443},
    ProxyKind{"socks", "socks5h", 1080},   ProxyKind{"socks5", "socks5h", 1080},
    ProxyKind{"socks5h", "socks5h", 1080}, ProxyKind{"socks4", "socks4a", 1080},
    ProxyKind{"socks4a", "socks4a", 1080},
};

// The scheme of the answer, for error texts: only letters, digits and "+-.", so nothing else of
// the answer can come along.
std::string answer_scheme(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 16) {
        return {};
    }
    std::string scheme;
    for (const char c : uri.substr(0, colon)) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '+' || c == '-' || c == '.';
        if (!allowed) {
            return {};
        }
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme;
}

} // namespace

ProxyRouteResult route_from_proxy_uri(std::string_view uri) {
    const std::string scheme = answer_scheme(uri);
    if (scheme == "direct") {
        return ProxyRoute{};
    }
    const auto kind = std::ranges::find(kProxyKinds, scheme, &ProxyKind::answer);
    if (kind == kProxyKinds.end()) {
        if (scheme.empty()) {
            return std::unexpected(std::string("the desktop's proxy answer is not a proxy address"));
        }
        return std::unexpected(fmt::format("the desktop names a proxy of an unsupported kind ({})", scheme));
    }
    // Encoded: the user name and password keep their percent-escapes, which curl undoes itself.
    const std::string text(uri);
    GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
    if (host == nullptr || *host == '\0') {
        return std::unexpected(fmt::format("the desktop's {} proxy address cannot be read", scheme));
    }
    const int port = g_uri_get_port(parsed.get()) > 0 ? g_uri_get_port(parsed.get()) : kind->default_port;
    // GUri gives an IPv6 literal without its brackets.
    const std::string_view name(host);
    const std::string authority = name.find(':') != std::string_view::npos
                                      ? fmt::format("[{}]:{}", name, port)
                                      : fmt::format("{}:{}", name, port);
    ProxyRoute route;
    route.shown = fmt::format("{}://{}", kind->curl, authority);
    const char* userinfo = g_uri_get_userinfo(parsed.get());
    route.url =
        userinfo != nullptr ? fmt::format("{}://{}@{}", kind->curl, userinfo, authority) : route.shown;
    return route;
}

} // namespace tessalune::net
