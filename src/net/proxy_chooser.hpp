#pragma once

#include "net/proxy_route.hpp"

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

namespace tessalune::net {

// Chooses the route of each request by its URL. Every request of an HttpClient asks its chooser
// first and leaves only by the route it is given: there is no second opinion (curl's reading of
// the environment's proxy variables included) and no fallback to a direct connection.
class ProxyChooser {
public:
    virtual ~ProxyChooser() = default;

    // The route for url, or why none can be chosen (then the request fails unsent). url is
    // copied before the first suspension; the awaiting task resumes on its own executor. The
    // chooser must outlive the call.
    virtual asio::awaitable<ProxyRouteResult> route_for(const std::string& url) const = 0;
};

// One route for every URL: no proxy, or a proxy the user named.
class FixedProxyChooser final : public ProxyChooser {
public:
    explicit FixedProxyChooser(ProxyRoute route) : m_route(std::move(route)) {}

    asio::awaitable<ProxyRouteResult> route_for(const std::string&) const override { co_return m_route; }

private:
    ProxyRoute m_route;
};

// The chooser of every HttpClient that is not given one: the application's proxy setting, read
// for each request, and the desktop's proxy settings asked for each URL where the setting defers
// to them (SettingsProxyChooser over DesktopProxyChooser), so that every client follows the
// user's choice without being told.
std::shared_ptr<const ProxyChooser> default_proxy_chooser();

} // namespace tessalune::net
