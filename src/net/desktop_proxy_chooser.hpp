#pragma once

#include "net/proxy_chooser.hpp"

#include <asio/any_io_executor.hpp>
#include <memory>
#include <string>

// GIO's own declaration, repeated so that users of this header need no GIO headers.
typedef struct _GProxyResolver GProxyResolver; // NOLINT(modernize-use-using)

namespace tessalune::net {

// Asks a GLib proxy resolver for each URL and takes its first answer only. The default resolver
// is the desktop's choice, the one the web view follows too: GNOME's or KDE's proxy settings
// (through glib-networking), the environment's proxy variables, or the proxy portal inside a
// Flatpak sandbox.
//
// A lookup may block for seconds (a PAC script, a D-Bus round trip), so it runs on the executor
// given for lookups, never on the caller's thread nor on a client's curl driver. A stop request of
// the awaiting task ends the wait at once and cancels the lookup.
class DesktopProxyChooser final : public ProxyChooser {
public:
    // GLib's default resolver, asked on the process runtime's lookup pool.
    DesktopProxyChooser();
    // The given resolver (a reference is taken), asked on lookups.
    DesktopProxyChooser(GProxyResolver* resolver, asio::any_io_executor lookups);

    asio::awaitable<ProxyRouteResult> route_for(const std::string& url) const override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::net
