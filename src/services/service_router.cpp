#include "services/service_router.hpp"

#include "bridge/dispatcher.hpp"

#include <fmt/format.h>
#include <stdexcept>

namespace tessalune::services {

struct ServiceRouter::Route {
    std::string name;
    bridge::CommandSpec spec;
    bridge::AsyncBody body;
};

namespace {

// The task holds the route, so the spec it decodes by stays alive whatever happens to the table.
asio::awaitable<void> run_route(std::shared_ptr<const ServiceRouter::Route> route, bridge::Call call,
                                bridge::CallContext context) {
    co_await bridge::run_async_call(route->spec, route->body, std::move(call), std::move(context));
}

} // namespace

void ServiceRouter::add(std::string name, std::span<const bridge::ArgSpec> args, bridge::AsyncBody body) {
    if (m_routes.contains(name)) {
        throw std::logic_error(fmt::format("route {} added twice", name));
    }
    auto route = std::make_shared<Route>();
    route->name = name;
    // The spec's name views the route's own copy, which never moves once the route is built.
    route->spec = bridge::CommandSpec{route->name, bridge::CommandKind::Async, args};
    route->body = std::move(body);
    m_routes.emplace(std::move(name), std::move(route));
}

bool ServiceRouter::contains(std::string_view name) const {
    return m_routes.find(name) != m_routes.end();
}

std::vector<std::string> ServiceRouter::names() const {
    std::vector<std::string> out;
    for (const auto& [name, route] : m_routes) {
        out.push_back(name);
    }
    return out;
}

void ServiceRouter::dispatch(bridge::Call call, bridge::PathScope scope, runtime::Runtime& runtime) const {
    const auto found = m_routes.find(call.name);
    if (found == m_routes.end()) {
        call.responder.reject(bridge::unavailable_text(call.name));
        return;
    }
    bridge::CallContext context{call.app, &runtime, std::move(scope)};
    runtime.spawn(run_route(found->second, std::move(call), std::move(context)));
}

} // namespace tessalune::services
