/*
 * Tells the page which backend it talks to and what kind of build it runs in, from configuration
 * alone. The URL commands ask the configuration at each call, while the server list is built from
 * the production constants.
 */
#include "config/endpoints.hpp"

#include "commands/commands.hpp"
#include "config/build_config.hpp"

namespace tessalune::commands {

namespace {

// Gives one entry, wrapped in an array so that the page still receives a list. It does not follow
// what get_backend_url answers.
Json server_list() {
    Json entry = Json::object();
    entry["id"] = "production";
    entry["label"] = config::kProductionLabel;
    entry["api_url"] = config::kProductionBackendOrigin;
    entry["ws_url"] = config::kProductionWsUrl;
    return Json::array({entry});
}

} // namespace

void bind_endpoint_commands(bridge::CommandRegistry& registry) {
    using bridge::Args;
    using bridge::CallContext;
    registry.bind_sync("get_backend_url", [](Args&, const CallContext&) {
        return bridge::reply_text(config::command_backend_url());
    });
    registry.bind_sync(
        "get_ws_url", [](Args&, const CallContext&) { return bridge::reply_text(config::command_ws_url()); });
    registry.bind_sync("is_dev_build",
                       [](Args&, const CallContext&) { return bridge::reply_bool(config::kDevBuild); });
    registry.bind_sync("get_available_servers",
                       [](Args&, const CallContext&) { return bridge::reply_json(server_list()); });
}

} // namespace tessalune::commands
