#include "commands/commands.hpp"
#include "config/endpoints.hpp"
#include "net/http_client.hpp"

#include <chrono>
#include <fmt/format.h>

namespace tessalune::commands {

namespace {

// The check is bounded so that the page's promise always settles, even against a backend that
// accepts the connection and never answers. An expired limit reads like any other missing
// response.
constexpr std::chrono::seconds kHealthCheckTimeout{30};

asio::awaitable<bridge::Reply> check_backend_health(bridge::Args, bridge::CallContext) {
    // The base URL is resolved at each call and "/health" appended as text.
    net::HttpRequest request;
    request.url = config::command_backend_url() + "/health";
    // Only the status counts: a healthy backend may answer with any body, of any size.
    request.discard_body = true;
    net::HttpClient::Options options;
    options.timeout = kHealthCheckTimeout;
    // A client of its own: each check is independent and leaves no connection behind.
    net::HttpClient client(options);
    const net::HttpResult result = co_await client.get(request);
    if (!result) {
        co_return bridge::reply_error(fmt::format("Backend unreachable: {}", result.error()));
    }
    co_return bridge::reply_bool(result->status >= 200 && result->status < 300);
}

} // namespace

void bind_health_commands(bridge::CommandRegistry& registry) {
    registry.bind_async("check_backend_health", &check_backend_health);
}

} // namespace tessalune::commands
