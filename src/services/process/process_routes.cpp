/*
 * Lets the page end or restart the application through two routes, each of which answers with an
 * error when the call's context has no application.
 */
#include "services/process/process_routes.hpp"

#include "bridge/app_handle.hpp"
#include "bridge/args.hpp"

#include <array>

namespace tessalune::services {

namespace {

using bridge::ArgSpec;
using bridge::kNoArgs;
using enum bridge::ArgType;
using enum bridge::Presence;

// The router keeps only a view of this array, so it needs static storage.
constexpr std::array kExitArgs{ArgSpec{"code", I32, Optional}};

} // namespace

void register_process_routes(ServiceRouter& router) {
    router.add("plugin:process|exit", kExitArgs,
               [](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   if (!context.app) {
                       co_return bridge::reply_error("no application to end");
                   }
                   // Without a code the exit status is 0; {code: 3} exits with 3. The null reply
                   // is still returned after the request.
                   context.app->exit(static_cast<int>(args.optional_integer("code").value_or(0)));
                   co_return bridge::reply_null();
               });
    router.add("plugin:process|restart", kNoArgs,
               [](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   if (!context.app) {
                       co_return bridge::reply_error("no application to restart");
                   }
                   context.app->restart();
                   co_return bridge::reply_null();
               });
}

} // namespace tessalune::services
