/*
 * Answers the page's query for the current link from a copy that the service hands out, so the
 * reply is built without holding its lock.
 */
#include "services/deep_link/deep_link_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/encode.hpp"

namespace tessalune::services {

namespace {} // namespace

void register_deep_link_routes(ServiceRouter& router, std::shared_ptr<const DeepLinkService> links) {
    // The captured pointer keeps the service alive for as long as the handler exists.
    router.add(
        "plugin:deep-link|get_current", bridge::kNoArgs,
        [links = std::move(links)](bridge::Args, bridge::CallContext) -> asio::awaitable<bridge::Reply> {
            const auto current = links->current();
            if (!current) {
                co_return bridge::reply_null();
            }
            co_return bridge::reply_json(Json(*current));
        });
}

} // namespace tessalune::services
