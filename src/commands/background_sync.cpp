/*
 * Connects the page's bg_service_* commands to a background sync service: each call is awaited on
 * the service and answered with null, or with JSON for the status. The registered lambdas hand
 * their arguments to free coroutines, which hold them by value while suspended. Start and update
 * build their configuration through one helper, so both accept the same keys. The service is kept
 * as a plain pointer and must outlive the registry and its running calls.
 */
#include "commands/background_sync.hpp"

#include "commands/commands.hpp"

namespace tessalune::commands {

namespace {

using bridge::Args;
using bridge::CallContext;
using bridge::Reply;

// The arguments of start and update, with the defaults for absent or null keys.
sync::SyncConfig sync_config_from(Args& args) {
    sync::SyncConfig config;
    config.backend_url = args.take_text("backendUrl");
    config.session_cookie = args.take_text("sessionCookie");
    config.user_id = args.take_text("userId");
    config.sync_interval_secs =
        args.optional_number("syncIntervalSecs").value_or(sync::kDefaultSyncIntervalSecs);
    config.enable_notifications = args.optional_boolean("enableNotifications").value_or(true);
    return config;
}

asio::awaitable<Reply> start_service(Args args, CallContext context, sync::BackgroundService& service) {
    // Held in the coroutine frame, so it stays valid until the awaited start has finished.
    const sync::SyncConfig config = sync_config_from(args);
    // A call that carries no runtime falls back to the process-wide one.
    runtime::Runtime& runtime = context.runtime != nullptr ? *context.runtime : runtime::Runtime::global();
    co_await service.start(config, context.app, runtime);
    co_return bridge::reply_null();
}

asio::awaitable<Reply> stop_service(sync::BackgroundService& service) {
    co_await service.stop();
    co_return bridge::reply_null();
}

asio::awaitable<Reply> service_status(sync::BackgroundService& service) {
    const sync::ServiceStatus status = co_await service.status();
    co_return bridge::reply_json(sync::status_json(status));
}

// An update is a whole configuration, not a patch: a key left out reaches the service as its
// default. After a start with notifications off, an update without enableNotifications passes
// true.
asio::awaitable<Reply> update_session(Args args, sync::BackgroundService& service) {
    const sync::SyncConfig config = sync_config_from(args);
    co_await service.update_session(config);
    co_return bridge::reply_null();
}

} // namespace

void bind_background_sync_commands(bridge::CommandRegistry& registry, sync::BackgroundService& service) {
    // The bodies are plain functions called with the service; the lambdas only forward, so no
    // coroutine refers to a lambda's captures.
    auto* target = &service;
    registry.bind_async("bg_service_start", [target](Args args, CallContext context) {
        return start_service(std::move(args), std::move(context), *target);
    });
    registry.bind_async("bg_service_stop", [target](Args, CallContext) { return stop_service(*target); });
    registry.bind_async("bg_service_status", [target](Args, CallContext) { return service_status(*target); });
    registry.bind_async("bg_service_update_session", [target](Args args, CallContext) {
        return update_session(std::move(args), *target);
    });
}

void bind_background_sync_commands(bridge::CommandRegistry& registry) {
    bind_background_sync_commands(registry, sync::BackgroundService::instance());
}

} // namespace tessalune::commands
