/*
 * Binds two page commands to one shared Updater and turns its results into bridge replies: an
 * error string becomes an error reply, and success becomes null or the update's JSON. The download
 * command takes no arguments, so it depends on a check having found something first.
 */
#include "services/updater/updater_routes.hpp"

#include "bridge/app_handle.hpp"
#include "bridge/encode.hpp"

namespace tessalune::services {

namespace {} // namespace

void register_updater_routes(ServiceRouter& router, std::shared_ptr<updater::Updater> updater) {
    // Captures live in the closure, not in the coroutine's frame, so the router's stored handler
    // has to outlive a call that is suspended here.
    router.add("plugin:updater|check", bridge::kNoArgs,
               [updater](bridge::Args, bridge::CallContext) -> asio::awaitable<bridge::Reply> {
                   auto found = co_await updater->check();
                   if (!found) {
                       co_return bridge::reply_error(std::move(found.error()));
                   }
                   // Two layers: the expected says whether the check worked, the optional inside
                   // it whether it found anything.
                   if (!*found) {
                       co_return bridge::reply_null();
                   }
                   co_return bridge::reply_json((*found)->to_json());
               });
    router.add("plugin:updater|download_and_install", bridge::kNoArgs,
               [updater](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   // Progress arrives on the download's own thread; emitting is safe from any thread.
                   updater::ProgressCallback progress = [app = context.app](std::uint64_t done,
                                                                            std::uint64_t total) {
                       // Without an application handle the progress is dropped and the download
                       // carries on.
                       if (app) {
                           app->emit(kUpdateProgressEvent, Json{{"downloaded", done}, {"total", total}});
                       }
                   };
                   auto installed = co_await updater->download_and_install(std::move(progress));
                   if (!installed) {
                       co_return bridge::reply_error(std::move(installed.error()));
                   }
                   co_return bridge::reply_null();
               });
}

} // namespace tessalune::services
