#include "net/desktop_proxy_chooser.hpp"

#include "net/settings_proxy_chooser.hpp"
#include "runtime/foreign_completion.hpp"
#include "runtime/runtime.hpp"
#include "support/gobject_ptr.hpp"

#include <asio/post.hpp>
#include <exception>
#include <fmt/format.h>
#include <gio/gio.h>
#include <string_view>
#include <utility>

namespace tessalune::net {

struct DesktopProxyChooser::State {
    // Null for GLib's default resolver, which the first lookup makes (loading GIO's modules).
    GObjectPtr<GProxyResolver> resolver;
    asio::any_io_executor lookups;
};

namespace {

using LookupCompletion = runtime::ForeignCompletion<ProxyRouteResult>;

ProxyRouteResult look_up(GProxyResolver* given, const std::string& url, GCancellable* cancellable) {
    GProxyResolver* resolver = given != nullptr ? given : g_proxy_resolver_get_default();
    GError* raw_error = nullptr;
    const GStrvPtr answers(g_proxy_resolver_lookup(resolver, url.c_str(), cancellable, &raw_error));
    const GErrorPtr error(raw_error);
    if (!answers || answers.get()[0] == nullptr) {
        return std::unexpected(
            fmt::format("no proxy could be chosen: {}",
                        error ? error->message : "the desktop's proxy resolver gave no answer"));
    }
    // Only the first answer counts. The others are fallbacks (often "direct://") that would let
    // the request leave by another way when that proxy cannot be reached.
    return route_from_proxy_uri(answers.get()[0]);
}

// One lookup on the lookup pool. A job dropped unrun (its pool stopped at exit) still settles
// its completion, so no task is left waiting for it.
class LookupJob {
public:
    LookupJob(std::shared_ptr<const DesktopProxyChooser::State> state, std::string url,
              std::shared_ptr<GCancellable> cancellable, std::shared_ptr<LookupCompletion> completion)
        : m_state(std::move(state)), m_url(std::move(url)), m_cancellable(std::move(cancellable)),
          m_completion(std::move(completion)) {}
    LookupJob(LookupJob&&) noexcept = default;
    LookupJob& operator=(LookupJob&&) = delete;
    LookupJob(const LookupJob&) = delete;
    LookupJob& operator=(const LookupJob&) = delete;

    ~LookupJob() {
        if (m_completion) {
            m_completion->complete(std::unexpected(std::string("the proxy lookup was abandoned")));
        }
    }

    void operator()() {
        auto completion = std::exchange(m_completion, nullptr);
        if (completion->settled()) {
            return; // the task stopped waiting before the lookup began
        }
        try {
            completion->complete(look_up(m_state->resolver.get(), m_url, m_cancellable.get()));
        } catch (const std::exception& error) {
            completion->complete(std::unexpected(fmt::format("no proxy could be chosen: {}", error.what())));
        }
    }

private:
    std::shared_ptr<const DesktopProxyChooser::State> m_state;
    std::string m_url;
    std::shared_ptr<GCancellable> m_cancellable;
    std::shared_ptr<LookupCompletion> m_completion;
};

} // namespace

DesktopProxyChooser::DesktopProxyChooser()
    : DesktopProxyChooser(nullptr,
                          runtime::Runtime::global().blocking_executor(runtime::BlockingClass::Lookup)) {}

DesktopProxyChooser::DesktopProxyChooser(GProxyResolver* resolver, asio::any_io_executor lookups)
    : m_state(std::make_shared<State>(State{retain(resolver), std::move(lookups)})) {}

asio::awaitable<ProxyRouteResult> DesktopProxyChooser::route_for(const std::string& url) const {
    std::shared_ptr<const State> state = m_state;
    std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), g_object_unref);
    // The URL is copied here, before the first suspension.
    auto start = [state, url = std::string(url),
                  cancellable](std::shared_ptr<LookupCompletion> completion) mutable {
        asio::post(state->lookups, LookupJob(state, std::move(url), cancellable, std::move(completion)));
    };
    auto on_cancel = [cancellable] { g_cancellable_cancel(cancellable.get()); };
    ProxyRouteResult route =
        co_await runtime::await_foreign<ProxyRouteResult>(std::move(start), std::move(on_cancel));
    co_return route;
}

std::shared_ptr<const ProxyChooser> default_proxy_chooser() {
    return std::make_shared<const SettingsProxyChooser>(
        [] { return settings::SettingsStore::instance().proxy(); },
        std::make_shared<const DesktopProxyChooser>());
}

} // namespace tessalune::net
