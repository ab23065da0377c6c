#include "services/autostart/autostart_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/encode.hpp"

#include <array>

namespace tessalune::services {

namespace {

constexpr std::array<bridge::ArgSpec, 0> kNoArgs{};

// Runs one file-system operation of the entry off the runtime's workers.
template <class Operation>
asio::awaitable<bridge::Reply> on_disk(bridge::CallContext& context, Operation operation) {
    auto outcome = co_await context.runtime->run_blocking(std::move(operation));
    if (!outcome) {
        co_return bridge::reply_error(outcome.error());
    }
    co_return std::move(*outcome);
}

} // namespace

void register_autostart_routes(ServiceRouter& router, std::shared_ptr<const Autostart> autostart) {
    router.add("plugin:autostart|enable", kNoArgs,
               [autostart](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   auto operation = [autostart]() -> bridge::Reply {
                       if (auto done = autostart->enable(); !done) {
                           return bridge::reply_error(done.error());
                       }
                       return bridge::reply_null();
                   };
                   co_return co_await on_disk(context, std::move(operation));
               });
    router.add("plugin:autostart|disable", kNoArgs,
               [autostart](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   auto operation = [autostart]() -> bridge::Reply {
                       if (auto done = autostart->disable(); !done) {
                           return bridge::reply_error(done.error());
                       }
                       return bridge::reply_null();
                   };
                   co_return co_await on_disk(context, std::move(operation));
               });
    router.add("plugin:autostart|is_enabled", kNoArgs,
               [autostart](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   auto operation = [autostart]() -> bridge::Reply {
                       return bridge::reply_bool(autostart->is_enabled());
                   };
                   co_return co_await on_disk(context, std::move(operation));
               });
}

} // namespace tessalune::services
